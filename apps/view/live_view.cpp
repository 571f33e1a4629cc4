// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/view/live_view.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "adapter/planar_adapter.h"
#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/receive/receive_session.h"
#include "apps/view/chafa_library.h"

namespace quarn_app {

namespace {

constexpr auto kQueryTimeout = std::chrono::milliseconds(300);

const ChafaLibrary& RequireChafa() {
  std::string error;
  const ChafaLibrary* chafa = LoadChafa(error);
  if (chafa == nullptr) throw Failure("live view: " + error);
  return *chafa;
}
// A cell's width over its height where the terminal does not say.
constexpr float kDefaultFontRatio = 0.5f;
constexpr int kDefaultCellWidthPx = 10;
constexpr int kDefaultCellHeightPx = 20;
// Past this silence inside a picture the status line says when the last row came.
constexpr auto kSilenceShown = std::chrono::seconds(5);
// What one cell of the preview takes to draw until a drawing has shown it.
constexpr auto kFirstCellCost = std::chrono::microseconds(10);

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
constexpr char kResetAttributes[] = "\x1b[0m";
constexpr char kClearLine[] = "\r\x1b[2K";
constexpr char kClearBelow[] = "\x1b[J";
constexpr char kSaveCursor[] =
    "\x1b"
    "7";
constexpr char kRestoreCursor[] =
    "\x1b"
    "8";
constexpr char kDeleteKittyImages[] = "\x1b_Ga=d\x1b\\";

volatile std::sig_atomic_t resized = 0;
void OnResize(int) { resized = 1; }

// A count of 0 would move one line.
std::string CursorUp(int lines) {
  return lines > 0 ? "\x1b[" + std::to_string(lines) + "A" : std::string();
}
std::string CursorDown(int lines) {
  return lines > 0 ? "\x1b[" + std::to_string(lines) + "B" : std::string();
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t CellCount(const std::string& text) {
  return static_cast<size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

// The first `columns` characters of `text`.
std::string FirstColumns(const std::string& text, int columns) {
  int seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsContinuationByte(text[i])) continue;
    if (seen == columns) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Should libchafa start worker threads, signals stay with the session's
// thread: a thread inherits the signal mask of the one that starts it.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGPIPE}) {
      sigaddset(&blocked, signal);
    }
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
  }
  ~BlockedSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

std::vector<uint8_t> PictureAreaPlanes(const ega::PlanarAdapter& adapter, int width, int rows) {
  const size_t row_bytes = static_cast<size_t>(width) / 8;
  std::vector<uint8_t> bytes;
  bytes.reserve(size_t{ega::kPlaneCount} * row_bytes * static_cast<size_t>(rows));
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    const std::span<const uint8_t> plane = adapter.plane(k);
    for (int row = 0; row < rows; ++row) {
      // The offset wraps round the plane as the adapter's addresses do.
      size_t offset =
          static_cast<size_t>(kPictureTopScanLine + row) * ega::kBytesPerScanLine % plane.size();
      for (size_t i = 0; i < row_bytes; ++i, offset = (offset + 1) % plane.size()) {
        bytes.push_back(plane[offset]);
      }
    }
  }
  return bytes;
}

std::vector<uint8_t> PictureAreaRgb(std::span<const uint8_t> planes, int width, int rows) {
  const size_t row_bytes = static_cast<size_t>(width) / 8;
  const size_t plane_bytes = row_bytes * static_cast<size_t>(rows);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(rows) * 3);
  if (planes.size() < plane_bytes * ega::kPlaneCount) return {};
  uint8_t* out = rgb.data();
  for (size_t at = 0; at < plane_bytes; ++at) {
    uint8_t bits[ega::kPlaneCount];
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      bits[k] = planes[static_cast<size_t>(k) * plane_bytes + at];
    }
    // The leftmost pixel of a byte is its bit 7; plane k gives bit k of the colour.
    for (int bit = 7; bit >= 0; --bit) {
      unsigned index = 0;
      for (int k = 0; k < ega::kPlaneCount; ++k) {
        index |= ((static_cast<unsigned>(bits[k]) >> bit) & 1u) << k;
      }
      const ega::Rgb& colour = ega::kStandardPalette[index];
      *out++ = colour.r;
      *out++ = colour.g;
      *out++ = colour.b;
    }
  }
  return rgb;
}

ViewEnvironment ViewEnvironmentOf(int err_fd) {
  ViewEnvironment environment;
  environment.terminal = ::isatty(err_fd) != 0;
  const char* no_color = std::getenv("NO_COLOR");
  environment.no_color = no_color != nullptr && no_color[0] != '\0';
  const char* term = std::getenv("TERM");
  environment.dumb = term != nullptr && std::string_view(term) == "dumb";
  return environment;
}

ViewChoice ChooseViewMode(ViewMode requested, const ViewEnvironment& environment,
                          const std::function<TerminalAnswers()>& ask) {
  if (requested == ViewMode::kOff) return {ViewMode::kOff, {}};
  std::string reason;
  if (!environment.terminal) {
    reason = "standard error is no terminal";
  } else if (environment.dumb) {
    reason = "TERM is dumb";
  }
  if (!reason.empty()) {
    if (requested == ViewMode::kAuto) return {ViewMode::kOff, {}};
    return {ViewMode::kOff,
            "--view " + std::string(ViewModeName(requested)) + ": " + reason + "; no live view"};
  }
  if (requested != ViewMode::kAuto) return {requested, {}};
  const TerminalAnswers answers = ask ? ask() : TerminalAnswers{};
  if (answers.kitty) return {ViewMode::kKitty, {}};
  if (answers.sixels) return {ViewMode::kSixels, {}};
  return {ViewMode::kSymbols, {}};
}

bool RedrawPacer::Changed(Clock::time_point now, Clock::duration cost) {
  if (!last_draw_ || now - *last_draw_ >= Wait(cost)) return true;
  pending_ = true;
  return false;
}

void RedrawPacer::Drew(Clock::time_point now) {
  last_draw_ = now;
  pending_ = false;
}

RedrawPacer::Clock::duration RedrawPacer::PendingDelay(Clock::time_point now,
                                                       Clock::duration cost) const {
  if (!last_draw_) return Clock::duration::zero();
  const Clock::duration waited = now - *last_draw_;
  const Clock::duration wait = Wait(cost);
  return waited >= wait ? Clock::duration::zero() : wait - waited;
}

void LineRate::Add(Clock::time_point when) { times_[count_++ % kKept] = when; }

double LineRate::PerSecond(Clock::time_point now) const {
  const Clock::time_point window_start = now - kWindow;
  const size_t kept = std::min(count_, kKept);
  size_t in_window = 0;
  Clock::time_point oldest = now;
  for (size_t i = 0; i < kept; ++i) {
    const Clock::time_point when = times_[i];
    if (when > window_start) {
      ++in_window;
      oldest = std::min(oldest, when);
    }
  }
  if (in_window == 0) return 0;
  // Every kept line is recent: the rate over the time they took.
  if (in_window == kKept && count_ > kKept) {
    const double seconds = std::chrono::duration<double>(now - oldest).count();
    return seconds > 0 ? static_cast<double>(in_window) / seconds : 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::min<Clock::duration>(now - start_, kWindow)).count();
  return seconds > 0 ? static_cast<double>(in_window) / seconds : 0;
}

namespace {

std::string ClockText(std::chrono::seconds elapsed) {
  const auto total = std::max<int64_t>(0, elapsed.count());
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                  static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(total / 60),
                  static_cast<long long>(total % 60));
  }
  return text;
}

// Control characters would move the cursor out of the status line.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

std::string FormatStatusLine(const StatusFields& fields, int columns) {
  if (columns <= 0) return {};
  const std::string peer = Printable(fields.peer) + " | ";
  std::string width;
  std::string figures;
  if (fields.width == 0 && fields.rows == 0) {
    figures = "no picture";
  } else {
    width = std::to_string(fields.width) + " px | ";
    figures = std::to_string(fields.rows) + (fields.rows == 1 ? " row" : " rows");
  }
  char rate[32];
  const double per_second = std::max(0.0, fields.lines_per_second);
  std::snprintf(rate, sizeof rate, per_second < 100 ? " | %.1f lines/s" : " | %.0f lines/s",
                per_second);
  figures += rate;
  if (fields.elapsed) figures += " | " + ClockText(*fields.elapsed);
  if (fields.last_row_ago) {
    figures += " | last row " + std::to_string(fields.last_row_ago->count()) + " s ago";
  }
  const std::string event = fields.event.empty() ? "" : " | " + Printable(fields.event);
  for (const std::string& head : {peer + width + figures, width + figures, figures}) {
    if (static_cast<int>(CellCount(head)) > columns) continue;
    std::string line = FirstColumns(head + event, columns);
    // An event cut to nothing leaves no separator behind.
    if (line.size() < head.size() + event.size()) {
      while (line.size() > head.size() && (line.back() == ' ' || line.back() == '|'))
        line.pop_back();
    }
    return line;
  }
  return FirstColumns(figures, columns);
}

std::optional<PreviewSize> FitPreview(int width, int screen_rows, int columns, int rows,
                                      float cell_ratio) {
  if (width <= 0 || screen_rows <= 0 || columns < 1 || rows < 1 || !(cell_ratio > 0)) {
    return std::nullopt;
  }
  // Square pixels: a column of cells is width / columns pixels wide, a row of
  // cells as many pixels tall over the cells' ratio.
  const double rows_per_column = static_cast<double>(cell_ratio) * screen_rows / width;
  const double fitting_columns = std::floor(rows / rows_per_column);
  PreviewSize size;
  size.columns = static_cast<int>(std::clamp(fitting_columns, 1.0, static_cast<double>(columns)));
  size.rows = std::clamp(static_cast<int>(std::lround(size.columns * rows_per_column)), 1, rows);
  return size;
}

// Half blocks and quadrants, made once for every canvas of the view.
struct LiveView::SymbolMap {
  const ChafaLibrary& chafa;
  ChafaSymbolMap* map;
  explicit SymbolMap(const ChafaLibrary& library) : chafa(library), map(chafa.symbol_map_new()) {
    chafa.symbol_map_add_by_tags(
        map, static_cast<ChafaSymbolTags>(CHAFA_SYMBOL_TAG_SPACE | CHAFA_SYMBOL_TAG_SOLID |
                                          CHAFA_SYMBOL_TAG_HALF | CHAFA_SYMBOL_TAG_QUAD));
  }
  ~SymbolMap() { chafa.symbol_map_unref(map); }
  SymbolMap(const SymbolMap&) = delete;
  SymbolMap& operator=(const SymbolMap&) = delete;
};

// libchafa's canvas for one geometry and mode, kept while they stay.
struct LiveView::Canvas {
  const ChafaLibrary& chafa;
  int columns = 0;
  int rows = 0;
  ChafaCanvasConfig* config = nullptr;
  ChafaCanvas* canvas = nullptr;

  Canvas(const ChafaLibrary& library, const LiveViewOptions& options, ChafaSymbolMap* symbols,
         int canvas_columns, int canvas_rows, const TerminalSize& size)
      : chafa(library), columns(canvas_columns), rows(canvas_rows) {
    const ViewMode mode = options.mode;
    config = chafa.canvas_config_new();
    chafa.canvas_config_set_geometry(config, columns, rows);
    if (options.no_colour && mode == ViewMode::kSymbols) {
      // The terminal's own foreground on its background, inverse video at
      // most: the four greys come out as a dither of the two.
      chafa.canvas_config_set_canvas_mode(config, CHAFA_CANVAS_MODE_FGBG_BGFG);
      chafa.canvas_config_set_dither_mode(config, CHAFA_DITHER_MODE_ORDERED);
    } else {
      chafa.canvas_config_set_canvas_mode(config, options.true_colour
                                                      ? CHAFA_CANVAS_MODE_TRUECOLOR
                                                      : CHAFA_CANVAS_MODE_INDEXED_240);
    }
    chafa.canvas_config_set_symbol_map(config, symbols);
    // The least work: the symbols are few, and a drawing takes a fifth less.
    chafa.canvas_config_set_work_factor(config, 0.0f);
    if (mode == ViewMode::kSixels || mode == ViewMode::kKitty) {
      chafa.canvas_config_set_pixel_mode(
          config, mode == ViewMode::kSixels ? CHAFA_PIXEL_MODE_SIXELS : CHAFA_PIXEL_MODE_KITTY);
      chafa.canvas_config_set_cell_geometry(
          config, size.cell_width_px > 0 ? size.cell_width_px : kDefaultCellWidthPx,
          size.cell_height_px > 0 ? size.cell_height_px : kDefaultCellHeightPx);
    }
    canvas = chafa.canvas_new(config);
  }
  ~Canvas() {
    if (canvas != nullptr) chafa.canvas_unref(canvas);
    if (config != nullptr) chafa.canvas_config_unref(config);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  std::string Print(const std::vector<uint8_t>& pixels, int width, int height) {
    chafa.canvas_draw_all_pixels(canvas, CHAFA_PIXEL_RGB8, pixels.data(), width, height, width * 3);
    GString* printed = chafa.canvas_print(canvas, nullptr);
    std::string text(printed->str, printed->len);
    chafa.string_free(printed, TRUE);
    return text;
  }
};

LiveView::LiveView(const ReceiveSession& session, Reporter& reporter, LiveViewOptions options)
    : chafa_(RequireChafa()),
      session_(session),
      reporter_(reporter),
      options_(std::move(options)),
      start_(Clock::now()),
      rate_(start_),
      cell_cost_(kFirstCellCost) {
  // A picture of at most 224 x 368 pixels: worker threads, started anew for
  // every drawing, would cost more than they save.
  chafa_.set_n_threads(1);
  UpdateSize();
  struct sigaction action = {};
  action.sa_handler = OnResize;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
  resized = 0;
  ArmTerminalRestore(options_.fd);
  reporter_.SetSink([this](Level level, std::string_view text) { Message(level, text); });
  try {
    Write(kHideCursor);
    Draw();
  } catch (const std::exception&) {
    TurnOff();
  }
}

LiveView::~LiveView() {
  Close();
  canvas_.reset();
  symbols_.reset();
}

void LiveView::AfterCall() noexcept {
  if (!on_) return;
  try {
    const Clock::time_point now = Clock::now();
    FollowSession(now);
    if (force_ || pacer_.Changed(now, ExpectedCost())) Draw();
  } catch (const std::exception&) {
    TurnOff();
  }
}

void LiveView::BeforeOutput() noexcept {
  if (!on_ || !options_.shares_output) return;
  try {
    Write(CursorUp(region_lines_ - 1) + "\r" + kClearBelow + kResetAttributes);
    region_lines_ = 0;
    force_ = true;
  } catch (const std::exception&) {
    TurnOff();
  }
}

int LiveView::IdleTimeoutMs() const noexcept {
  if (!on_) return -1;
  if (resized) return 0;
  const Clock::time_point now = Clock::now();
  if (pacer_.pending()) {
    const auto delay =
        std::chrono::ceil<std::chrono::milliseconds>(pacer_.PendingDelay(now, ExpectedCost()));
    return static_cast<int>(delay.count());
  }
  // The clocks on the status line move only inside a picture: at the next
  // whole second of its elapsed time.
  if (!picture_began_ || picture_ended_) return -1;
  const auto since_start = now - *picture_began_;
  const auto next =
      std::chrono::ceil<std::chrono::seconds>(since_start + std::chrono::milliseconds(1));
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(next - since_start).count());
}

void LiveView::OnIdle() noexcept {
  if (!on_) return;
  try {
    if (resized) {
      resized = 0;
      UpdateSize();
      region_lines_ = ReflowedRegionLines();
      Draw();
      return;
    }
    const Clock::time_point now = Clock::now();
    if (pacer_.pending()) {
      if (pacer_.PendingDelay(now, ExpectedCost()) == Clock::duration::zero()) Draw();
      return;
    }
    if (std::string status = StatusLine(now); status != status_) {
      status_ = std::move(status);
      Write(kClearLine + status_);
    }
  } catch (const std::exception&) {
    TurnOff();
  }
}

// After "eop" the spool file is gone and the picture stays on the screen: the
// view keeps showing it until a new width or a new row comes.
void LiveView::FollowSession(Clock::time_point now) {
  const uint64_t lines = session_.lines();
  if (lines_seen_ < lines) {
    for (; lines_seen_ + 1 < lines; ++lines_seen_) rate_.Add(now);
    // Called after each call into the plug-in: the last line is the only new one.
    FollowLine(now);
    rate_.Add(now);
    ++lines_seen_;
  }
  const int width = session_.width();
  const auto rows = static_cast<uint64_t>(SpoolRows(session_.SpoolBytes(), width));
  if (rows > 0) {
    width_ = width;
    rows_ = rows;
  } else if (width > 0 && width != width_) {
    width_ = width;
    rows_ = 0;
  }
}

void LiveView::FollowLine(Clock::time_point now) {
  const LineReport& line = session_.last_line();
  const bool began = (line.kind == LineReport::Kind::kWidth && line.opened_picture) ||
                     (line.kind == LineReport::Kind::kRow && line.began_after_end);
  if (began) {
    picture_began_ = now;
    picture_ended_.reset();
    last_row_ = now;
    lines_at_begin_ = lines_seen_;
    rate_ = LineRate(now);
  }
  if (line.kind == LineReport::Kind::kRow && line.row_stored) last_row_ = now;
  if (line.kind == LineReport::Kind::kEnd && picture_began_ && !picture_ended_) {
    picture_ended_ = now;
    lines_at_end_ = lines_seen_ + 1;
  }
}

void LiveView::Close() noexcept {
  if (!on_) return;
  try {
    const Clock::time_point now = Clock::now();
    FollowSession(now);
    // The input ended inside a picture: its clock stops here.
    if (picture_began_ && !picture_ended_) {
      picture_ended_ = now;
      lines_at_end_ = lines_seen_;
    }
    Draw();
    Write(std::string(kResetAttributes) + kShowCursor + "\r\n");
  } catch (const std::exception&) {
  }
  TurnOff();
}

void LiveView::TurnOff() {
  if (!on_) return;
  on_ = false;
  DisarmTerminalRestore();
  reporter_.SetSink({});
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGWINCH, &action, nullptr);
}

// A terminal that rewraps its lines to a narrower window makes each line of
// the view as many lines as it now needs; one that cuts them leaves them one.
// Going up by the larger count clears the view either way.
int LiveView::ReflowedRegionLines() const {
  if (region_lines_ == 0) return 0;
  const int columns = std::max(1, size_.columns);
  const auto lines_for = [&](int cells) { return std::max(1, (cells + columns - 1) / columns); };
  int lines = lines_for(static_cast<int>(CellCount(status_)));
  const int preview_cells =
      options_.mode == ViewMode::kSymbols && canvas_ ? canvas_->columns : columns;
  lines += (region_lines_ - 1) * lines_for(preview_cells);
  return lines;
}

void LiveView::UpdateSize() {
  const auto size = GetTerminalSize(options_.fd);
  size_ = size && size->columns > 0 && size->rows > 0 ? *size : options_.fallback_size;
}

// Messages go above the view, which is drawn again below them.
void LiveView::Message(Level level, std::string_view text) {
  if (!on_) throw std::runtime_error("the live view is off");
  std::string bytes;
  bytes += CursorUp(region_lines_ - 1);
  bytes += "\r";
  bytes += kClearBelow;
  bytes += kResetAttributes;
  std::string line = Reporter::FormatLine(level, text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  bytes += line + "\r\n";
  bytes += RegionBytes();
  region_lines_ = preview_rows_ + 1;
  if (level == Level::kEvent) force_ = true;
  Write(bytes);
  if (!on_) throw std::runtime_error("the terminal failed");
}

std::optional<LiveView::Geometry> LiveView::PreviewGeometry() const {
  // QUARN draws row i at scan line 112 + i; the screen shows those above its
  // last scan line.
  const int screen_rows = std::max(0, session_.adapter().scan_lines() - kPictureTopScanLine);
  const uint64_t shown_rows = std::min(rows_, static_cast<uint64_t>(screen_rows));
  if (width_ <= 0 || shown_rows == 0) return std::nullopt;
  const float cell_ratio =
      size_.cell_width_px > 0 && size_.cell_height_px > 0
          ? static_cast<float>(size_.cell_width_px) / static_cast<float>(size_.cell_height_px)
          : kDefaultFontRatio;
  // One column is kept free so that no line wraps, one line for the status
  // and one above the view for the messages.
  const auto fit = FitPreview(width_, screen_rows, size_.columns - 1, size_.rows - 2, cell_ratio);
  if (!fit) return std::nullopt;
  // The rows shown take their share of the whole area's cells, and the cells
  // take the screen's rows they cover: the scale stays as rows arrive.
  const auto cell_rows = static_cast<int>(
      (shown_rows * static_cast<uint64_t>(fit->rows) + static_cast<uint64_t>(screen_rows) - 1) /
      static_cast<uint64_t>(screen_rows));
  const int picture_rows =
      std::min(screen_rows, (cell_rows * screen_rows + fit->rows - 1) / fit->rows);
  return Geometry{fit->columns, cell_rows, picture_rows};
}

LiveView::Clock::duration LiveView::ExpectedCost() const {
  const auto geometry = PreviewGeometry();
  if (!geometry) return Clock::duration::zero();
  return cell_cost_ * (geometry->columns * geometry->rows);
}

bool LiveView::RenderPreview() {
  const auto geometry = PreviewGeometry();
  if (!geometry) {
    const bool changed = preview_rows_ != 0 || !area_.empty();
    preview_.clear();
    image_.clear();
    preview_rows_ = 0;
    area_.clear();
    return changed;
  }
  std::vector<uint8_t> area = PictureAreaPlanes(session_.adapter(), width_, geometry->picture_rows);
  const bool same_place =
      width_ == area_width_ && size_.columns == area_size_.columns && size_.rows == area_size_.rows;
  if (same_place && area == area_) return false;
  area_ = std::move(area);
  area_width_ = width_;
  area_size_ = size_;
  preview_.clear();
  image_.clear();

  const Clock::time_point start = Clock::now();
  const std::vector<uint8_t> pixels = PictureAreaRgb(area_, width_, geometry->picture_rows);
  std::string printed;
  {
    BlockedSignals blocked;
    if (!symbols_) symbols_ = std::make_unique<SymbolMap>(chafa_);
    if (!canvas_ || canvas_->columns != geometry->columns || canvas_->rows != geometry->rows) {
      canvas_.reset();
      canvas_ = std::make_unique<Canvas>(chafa_, options_, symbols_->map, geometry->columns,
                                         geometry->rows, size_);
    }
    printed = canvas_->Print(pixels, width_, geometry->picture_rows);
  }
  cell_cost_ = (Clock::now() - start) / (geometry->columns * geometry->rows);
  preview_rows_ = geometry->rows;
  if (options_.mode == ViewMode::kSymbols) {
    size_t begin = 0;
    while (begin < printed.size() && static_cast<int>(preview_.size()) < geometry->rows) {
      size_t stop = printed.find('\n', begin);
      if (stop == std::string::npos) stop = printed.size();
      preview_.push_back(printed.substr(begin, stop - begin));
      begin = stop + 1;
    }
    preview_rows_ = static_cast<int>(preview_.size());
  } else {
    image_ = std::move(printed);
  }
  return true;
}

std::string LiveView::StatusLine(Clock::time_point now) const {
  StatusFields fields;
  fields.peer = options_.peer;
  fields.width = width_;
  fields.rows = rows_;
  fields.event = reporter_.last_event();
  if (!picture_began_) {
    fields.lines_per_second = rate_.PerSecond(now);
  } else if (picture_ended_) {
    // The picture's average: its lines came in the intervals between them.
    const double seconds = std::chrono::duration<double>(*picture_ended_ - *picture_began_).count();
    const uint64_t lines = lines_at_end_ - lines_at_begin_;
    fields.lines_per_second =
        seconds > 0 && lines > 1 ? static_cast<double>(lines - 1) / seconds : 0;
    fields.elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(*picture_ended_ - *picture_began_);
  } else {
    fields.lines_per_second = rate_.PerSecond(now);
    fields.elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *picture_began_);
    const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last_row_);
    if (silent > kSilenceShown) fields.last_row_ago = silent;
  }
  return FormatStatusLine(fields, size_.columns);
}

// From the line the view begins on (or, with no view yet, the cursor's line):
// room for the preview and the status line, then both; the cursor stays on
// the status line.
std::string LiveView::RegionBytes() {
  std::string bytes;
  const int lines = preview_rows_ + 1;
  // Line feeds scroll the screen where the view needs more room below.
  if (lines > 1) bytes += std::string(static_cast<size_t>(lines - 1), '\n') + CursorUp(lines - 1);
  bytes += "\r";
  if (options_.mode == ViewMode::kSymbols) {
    for (const std::string& row : preview_) {
      bytes += kClearLine;
      bytes += row;
      bytes += kResetAttributes;
      bytes += "\n";
    }
  } else if (!image_.empty()) {
    if (options_.mode == ViewMode::kKitty) bytes += kDeleteKittyImages;
    bytes += kSaveCursor;
    bytes += image_;
    bytes += kRestoreCursor;
    bytes += CursorDown(preview_rows_);
  }
  bytes += kClearLine;
  status_ = StatusLine(Clock::now());
  bytes += status_;
  bytes += kClearBelow;
  return bytes;
}

void LiveView::Draw() {
  const Clock::time_point now = Clock::now();
  const bool changed = RenderPreview() || region_lines_ == 0;
  force_ = false;
  if (changed) {
    std::string bytes = CursorUp(std::min(region_lines_ - 1, size_.rows - 1));
    bytes += RegionBytes();
    region_lines_ = preview_rows_ + 1;
    Write(bytes);
  } else if (std::string status = StatusLine(now); status != status_) {
    status_ = status;
    Write(kClearLine + status);
  }
  pacer_.Drew(now);
}

void LiveView::Write(const std::string& bytes) {
  constexpr int kStalledMs = 1000;
  // The terminal gone or stuck: the session goes on without the view.
  if (on_ && WriteAll(options_.fd, bytes, kStalledMs) != 0) TurnOff();
}

std::unique_ptr<LiveView> OpenLiveView(ViewMode requested, const ReceiveSession& session,
                                       Reporter& reporter, int err_fd, int stdin_fd, int stdout_fd,
                                       bool reads_stdin, const std::string& peer) {
  const ViewEnvironment environment = ViewEnvironmentOf(err_fd);
  const ViewChoice choice = ChooseViewMode(requested, environment, [&] {
    // The answers would come in on the link's own input.
    if (reads_stdin && SameTerminal(stdin_fd, err_fd)) return TerminalAnswers{};
    const int fd = OpenTerminalForAnswers(err_fd);
    if (fd < 0) return TerminalAnswers{};
    const TerminalAnswers answers = QueryTerminal(fd, kQueryTimeout);
    ::close(fd);
    return answers;
  });
  if (!choice.note.empty()) reporter.Warning(choice.note);
  if (choice.mode == ViewMode::kOff) return nullptr;
  std::string error;
  if (LoadChafa(error) == nullptr) {
    reporter.Warning("live view off: " + error);
    return nullptr;
  }
  LiveViewOptions options;
  options.mode = choice.mode;
  options.fd = err_fd;
  options.peer = peer;
  options.shares_output = SameTerminal(stdout_fd, err_fd);
  options.no_colour = environment.no_color;
  const char* colour_term = std::getenv("COLORTERM");
  options.true_colour = colour_term != nullptr && (std::string_view(colour_term) == "truecolor" ||
                                                   std::string_view(colour_term) == "24bit");
  auto view = std::make_unique<LiveView>(session, reporter, std::move(options));
  if (!view->on()) return nullptr;
  return view;
}

}  // namespace quarn_app
