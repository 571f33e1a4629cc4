// SPDX-License-Identifier: GPL-3.0-or-later
// The live view: while `quarn receive` runs with standard error on a terminal,
// the picture area of QJ's screen as it grows, drawn with libchafa, and one
// status line below it. The view writes only to the terminal on standard error;
// the session's messages are drawn above it while it is on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/planar_adapter.h"
#include "apps/base/reporter.h"
#include "apps/base/view_mode.h"
#include "apps/view/terminal.h"

namespace quarn_app {

struct ChafaLibrary;

class ReceiveSession;

// The bytes of the four planes under the picture area, `width` pixels by
// `rows` scan lines from scan line 112, plane 0's first: cheap to compare.
std::vector<uint8_t> PictureAreaPlanes(const ega::PlanarAdapter& adapter, int width, int rows);
// Those bytes as pixels through the adapter's palette, 3 bytes a pixel.
std::vector<uint8_t> PictureAreaRgb(std::span<const uint8_t> planes, int width, int rows);

// What the process knows about standard error before asking the terminal.
struct ViewEnvironment {
  bool terminal = false;  // standard error is a terminal
  bool no_color = false;  // NO_COLOR is set and not empty
  bool dumb = false;      // TERM is "dumb"
};
ViewEnvironment ViewEnvironmentOf(int err_fd);

struct ViewChoice {
  ViewMode mode;     // kSymbols, kSixels, kKitty or kOff
  std::string note;  // why an explicit request was turned off; empty otherwise
};

// `ask` is called only for auto on a usable terminal; it returns what the
// terminal answered (nothing answered: symbols).
ViewChoice ChooseViewMode(ViewMode requested, const ViewEnvironment& environment,
                          const std::function<TerminalAnswers()>& ask);

// At most one redraw per interval, and drawing takes at most one part in
// kCostShare of the time: a change that comes sooner stays pending until the
// wait has passed.
class RedrawPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kCostShare = 50;
  explicit RedrawPacer(Clock::duration interval) : interval_(interval) {}

  // A change at `now` that would take `cost` to draw: true when it may be
  // drawn at once (the caller then calls Drew), false when it is left pending.
  bool Changed(Clock::time_point now, Clock::duration cost = Clock::duration::zero());
  void Drew(Clock::time_point now);
  bool pending() const { return pending_; }
  // How long until the pending change may be drawn; zero when it may be now.
  Clock::duration PendingDelay(Clock::time_point now,
                               Clock::duration cost = Clock::duration::zero()) const;

 private:
  Clock::duration Wait(Clock::duration cost) const {
    return std::max(interval_, cost * kCostShare);
  }

  Clock::duration interval_;
  std::optional<Clock::time_point> last_draw_;
  bool pending_ = false;
};

// Lines per second over the last few seconds.
class LineRate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(5);

  explicit LineRate(Clock::time_point start) : start_(start) {}
  void Add(Clock::time_point when);
  double PerSecond(Clock::time_point now) const;

 private:
  static constexpr size_t kKept = 256;
  Clock::time_point start_;
  Clock::time_point times_[kKept] = {};
  size_t count_ = 0;  // all lines added; the latest kKept are kept
};

struct StatusFields {
  std::string peer;
  int width = 0;  // pixels; 0 before any start line
  uint64_t rows = 0;
  double lines_per_second = 0;
  // Since the picture began (to its end once it ended); none before a picture.
  std::optional<std::chrono::seconds> elapsed;
  // How long the link has been silent inside a picture, once that is news.
  std::optional<std::chrono::seconds> last_row_ago;
  std::string event;  // the last event; empty before any
};

// One line of at most `columns` characters (UTF-8 counted by characters). The
// changing figures (rows, rate, clock, silence) stay when it is cut: the event
// is cut first, then the peer and the width go.
std::string FormatStatusLine(const StatusFields& fields, int columns);

// The preview's size in cells for a picture `width` pixels wide on a screen
// that shows `screen_rows` of its rows: the largest that fits the whole of
// that area into `columns` by `rows` cells of `cell_ratio` (width over
// height), so that it need not change while the rows arrive.
struct PreviewSize {
  int columns = 0;
  int rows = 0;  // for all `screen_rows`; fewer rows take proportionally fewer
};
std::optional<PreviewSize> FitPreview(int width, int screen_rows, int columns, int rows,
                                      float cell_ratio);

struct LiveViewOptions {
  ViewMode mode = ViewMode::kSymbols;  // symbols, sixels or kitty
  int fd = -1;                         // the terminal drawn on; not closed by the view
  std::string peer;
  bool true_colour = false;    // COLORTERM says 24-bit colour works
  bool no_colour = false;      // NO_COLOR: the picture in the terminal's own two colours
  bool shares_output = false;  // standard output is this terminal too
  // Terminal size when the descriptor cannot tell (tests on a pipe).
  TerminalSize fallback_size = {80, 24, 0, 0};
};

class LiveView {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRedrawInterval = std::chrono::microseconds(1'000'000 / 15);

  // Takes over the reporter's messages until Close.
  LiveView(const ReceiveSession& session, Reporter& reporter, LiveViewOptions options);
  ~LiveView();
  LiveView(const LiveView&) = delete;
  LiveView& operator=(const LiveView&) = delete;

  // After each call into the plug-in.
  void AfterCall() noexcept;
  // Before the tool writes to standard output: when that is this terminal,
  // the view makes way and is drawn again below what was written.
  void BeforeOutput() noexcept;
  // How long the input may stay silent before OnIdle should run, in
  // milliseconds; -1 when the view waits for nothing.
  int IdleTimeoutMs() const noexcept;
  void OnIdle() noexcept;
  // Draws the last state, leaves the cursor below the view with the cursor
  // shown and the attributes reset, and gives the reporter its stream back.
  void Close() noexcept;

  // False once closed, or after the terminal failed a write.
  bool on() const { return on_; }

 private:
  struct SymbolMap;
  struct Canvas;

  void Message(Level level, std::string_view text);
  // The preview's size in cells and the picture rows it shows.
  struct Geometry {
    int columns;
    int rows;
    int picture_rows;
  };

  void FollowSession(Clock::time_point now);
  void FollowLine(Clock::time_point now);
  void Draw();
  std::optional<Geometry> PreviewGeometry() const;
  Clock::duration ExpectedCost() const;
  // False when the picture area and the space for it are as last drawn.
  bool RenderPreview();
  std::string RegionBytes();
  std::string StatusLine(Clock::time_point now) const;
  void Write(const std::string& bytes);
  void TurnOff();
  void UpdateSize();
  int ReflowedRegionLines() const;

  const ChafaLibrary& chafa_;
  const ReceiveSession& session_;
  Reporter& reporter_;
  LiveViewOptions options_;
  bool on_ = true;
  TerminalSize size_;
  Clock::time_point start_;
  RedrawPacer pacer_{kRedrawInterval};
  LineRate rate_;
  uint64_t lines_seen_ = 0;
  int width_ = 0;      // the picture shown: width in pixels,
  uint64_t rows_ = 0;  // and its rows
  // The picture's clock: when its start line came, its last row, its end
  // ("eop", or the input's end inside it), and the lines up to each.
  std::optional<Clock::time_point> picture_began_;
  std::optional<Clock::time_point> picture_ended_;
  Clock::time_point last_row_;
  uint64_t lines_at_begin_ = 0;
  uint64_t lines_at_end_ = 0;
  bool force_ = false;

  std::unique_ptr<SymbolMap> symbols_;
  std::unique_ptr<Canvas> canvas_;
  Clock::duration cell_cost_;
  std::vector<uint8_t> area_;  // the picture area last drawn, its width, the terminal then
  int area_width_ = 0;
  TerminalSize area_size_;
  std::vector<std::string> preview_;  // symbols: one string a text row
  std::string image_;                 // sixels or kitty: one sequence
  int preview_rows_ = 0;              // text rows the preview takes
  int region_lines_ = 0;              // lines the view takes now, status line included
  std::string status_;                // the status line last drawn
};

// Decides the view for this run and opens it, or returns null when it is off.
// `reads_stdin` tells whether standard input carries the link, so that the
// terminal is not asked when it is that same terminal. A note on why an
// explicit request was turned off goes to the reporter as a warning.
std::unique_ptr<LiveView> OpenLiveView(ViewMode requested, const ReceiveSession& session,
                                       Reporter& reporter, int err_fd, int stdin_fd, int stdout_fd,
                                       bool reads_stdin, const std::string& peer);

}  // namespace quarn_app
