// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// SPDX-License-Identifier: GPL-3.0-or-later
// The station's page: every connection's picture live, the connections that
// ended in a short recent list with what they received, and a gallery of the
// saved pictures. Served by its own thread; the event loop hands it what
// changed, and it never holds the loop up: each browser has a bounded queue of
// updates whose oldest screen updates are dropped when it does not keep up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/base/picture_store.h"
#include "apps/base/png_io.h"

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

class StationPage {
 public:
  // Connections kept on the page after they ended, newest first.
  static constexpr size_t kRecentKept = 8;

  // `screen` renders a connection's screen; it is called on the page's thread
  // and must hand the work to the loop itself. `pictures` may be unset.
  StationPage(std::optional<std::filesystem::path> pictures,
              std::function<std::optional<RgbImage>(int id)> screen);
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
  // write), each a sentence; served as "warnings" in /api/links.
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

// What the gallery shows of one saved picture.
struct SavedPictureInfo {
  std::string name;  // file name in the pictures directory
  std::string peer;
  std::string time;  // RFC 3339, UTC
  int width = 0;
  int rows = 0;
  PictureState state = PictureState::kComplete;
  int64_t sort_key = 0;  // newest first
};

// A plain file name of the pictures directory, and nothing that could lead out
// of it: no separator, no leading dot, only letters, digits, '-', '_' and '.'.
bool IsServablePictureName(const std::string& name);

std::optional<SavedPictureInfo> ReadSavedPictureInfo(const std::filesystem::path& directory,
                                                     const std::string& name);

}  // namespace quarn_app
