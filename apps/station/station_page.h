// The station's page: every connection's screen live, and a gallery of the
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

#include "apps/base/png_io.h"

namespace quarn_app {

struct LinkStatus {
  int id = 0;          // the connection's number
  std::string link;    // "tcp 127.0.0.1:6300", "serial /dev/ttyUSB0", "standard input"
  std::string peer;    // checked call sign
  uint64_t lines = 0;  // received in this connection
  int rows = 0;        // rows of the picture now arriving
  int width = 0;       // pixels, once known
  uint64_t pictures = 0;
  double lines_per_second = 0;
  double seconds = 0;
  std::string event;  // the last thing that happened
  bool open = true;
};

class StationPage {
 public:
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

  // From the loop: thread-safe, never blocks on a browser.
  void LinkChanged(const LinkStatus& status);
  void PictureSaved(const std::string& file_name);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What the gallery shows of one saved picture.
struct SavedPictureInfo {
  std::string name;  // file name in the pictures directory
  std::string peer;
  std::string time;  // RFC 3339, UTC
  int width = 0;
  int rows = 0;
  bool unfinished = false;
  int64_t sort_key = 0;  // newest first
};

// A plain file name of the pictures directory, and nothing that could lead out
// of it: no separator, no leading dot, only letters, digits, '-', '_' and '.'.
bool IsServablePictureName(const std::string& name);

std::optional<SavedPictureInfo> ReadSavedPictureInfo(const std::filesystem::path& directory,
                                                     const std::string& name);

}  // namespace quarn_app
