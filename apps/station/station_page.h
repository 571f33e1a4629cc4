// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// The station's page: every connection's picture live, the connections that
// ended in a short recent list with what they received, and a gallery of the
// saved pictures. Served by its own thread; the event loop hands it what
// changed, and it never holds the loop up: each browser has a bounded queue of
// updates whose oldest screen updates are dropped when it does not keep up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"
#include "apps/station/station_page_pictures.h"

namespace quarn_app {

// What a connection's card shows: who, over what, and the picture on its screen.
struct LinkStatus {
  enum class Picture {
    kNone,        // nothing drawn since the connection began
    kReceiving,   // rows are arriving
    kSaved,       // ended with "eop" and saved
    kEnded,       // ended with "eop", not saved (no pictures directory, or it failed)
    kUnfinished,  // the connection ended inside it; its rows stay for the peer's next one
  };
  enum class End { kOpen, kClosed, kDropped };

  int id = 0;          // the connection's number
  std::string link;    // "tcp 127.0.0.1:6300", "serial /dev/ttyUSB0", "standard input"
  std::string remote;  // the far end's address on a TCP link; empty otherwise
  std::string peer;    // checked call sign
  std::string peer_name;
  bool peer_from_link = false;  // the link named the peer (TNC mode), not --peer
  uint64_t lines = 0;           // received in this connection
  int width = 0;                // of the picture on the screen, pixels
  int rows = 0;                 // its rows on the screen
  int kept_rows = 0;            // an unfinished picture's rows in the spool file
  uint64_t pictures = 0;
  double lines_per_second = 0;  // over the last seconds
  double picture_seconds = 0;   // since the picture began; its duration once it ended
  double row_seconds = 0;       // since the last row
  Picture picture = Picture::kNone;
  std::string event;  // the last thing that happened
  End end = End::kOpen;
  bool open() const { return end == End::kOpen; }
};

// What one browser, or all of them, may hold of the page.
struct PageLimits {
  // For a request's line, headers and body to arrive, from when it may begin.
  std::chrono::milliseconds request{10'000};
  // For the next request on a kept-alive connection.
  std::chrono::milliseconds idle{5'000};
  // For each write to a browser; a stalled event stream ends after it.
  std::chrono::milliseconds write{5'000};
  size_t connections_per_address = 16;
  size_t event_streams = 32;
  size_t event_streams_per_address = 4;
  // Threads serving requests; each open connection holds one.
  size_t threads = 64;
};

class StationPage {
 public:
  // Connections kept on the page after they ended, newest first.
  static constexpr size_t kRecentKept = 8;

  // `screen` renders a connection's screen; it is called on the page's thread
  // and must hand the work to the loop itself. `pictures` may be unset.
  StationPage(std::optional<std::filesystem::path> pictures,
              std::function<std::optional<RgbImage>(int id)> screen, const PageLimits& limits = {});
  ~StationPage();
  StationPage(const StationPage&) = delete;
  StationPage& operator=(const StationPage&) = delete;

  // Binds and starts serving; returns the port it got. Failure when it cannot bind.
  uint16_t Start(const std::string& host, uint16_t port);
  void Stop();

  // From the loop: thread-safe, never blocks on a browser. A connection that
  // has ended hands over its last screen, which the page keeps while the
  // connection is in the recent list.
  void LinkChanged(const LinkStatus& status, const RgbImage* last_screen = nullptr);
  void PictureSaved(const std::string& file_name);
  // What keeps the station from keeping pictures (a directory it cannot
  // write), each a sentence; served as "warnings" in /api/links and shown
  // at the top of the page. Empty when nothing does.
  void SetWarnings(std::vector<std::string> warnings);

  // This run of the station, told to every browser so that one that reconnects
  // to a restarted station drops what it showed.
  const std::string& run() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The picture area of a screen: `width` pixels by `rows` scan lines from
// scan line 112, as far as the screen reaches; empty when there is none.
RgbImage PictureArea(const RgbImage& screen, int width, int rows);

}  // namespace quarn_app
