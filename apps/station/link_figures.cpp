// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/link_figures.h"

namespace quarn_app {

namespace {

// Turns the lines of a connection into the picture state, times and line rates of its status. Line
// moves the state to receiving at a start or a stored row, and to saved or ended at an end line;
// Ended settles a picture that the connection's end cut short. Fill only reads that state and
// measures it against the caller's `now`.
double Seconds(LinkFigures::Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

}  // namespace

void LinkFigures::Line(const LineReport& line, bool saved, Clock::time_point now) {
  recent_lines_.push_back(now);
  while (!recent_lines_.empty() && now - recent_lines_.front() > kRateWindow) {
    recent_lines_.pop_front();
  }
  using Kind = LineReport::Kind;
  const bool began = (line.kind == Kind::kWidth && line.opened_picture) ||
                     (line.kind == Kind::kRow && line.began_after_end);
  if (began) {
    picture_ = LinkStatus::Picture::kReceiving;
    began_ = last_row_ = now;
    lines_in_picture_ = 0;
    // Lines from before the start would inflate the new picture's rate, so the window restarts
    // with this one.
    recent_lines_ = {now};
  }
  if (picture_ == LinkStatus::Picture::kReceiving) ++lines_in_picture_;
  if (line.kind == Kind::kRow && line.row_stored) {
    last_row_ = now;
    // Rows without a start line in this connection continue an earlier picture.
    if (picture_ != LinkStatus::Picture::kReceiving) {
      picture_ = LinkStatus::Picture::kReceiving;
      began_ = now;
      // The count above was skipped because no picture was open yet, so this row is counted here.
      lines_in_picture_ = 1;
    }
  }
  if (line.kind == Kind::kEnd && picture_ == LinkStatus::Picture::kReceiving) {
    picture_ = saved ? LinkStatus::Picture::kSaved : LinkStatus::Picture::kEnded;
    ended_ = now;
  }
}

void LinkFigures::Ended(int kept_rows, Clock::time_point now) {
  // A picture already ended or saved keeps its state and end time.
  if (picture_ != LinkStatus::Picture::kReceiving) return;
  ended_ = now;
  if (kept_rows > 0) {
    picture_ = LinkStatus::Picture::kUnfinished;
    kept_rows_ = kept_rows;
  } else {
    picture_ = LinkStatus::Picture::kEnded;
  }
}

void LinkFigures::Fill(LinkStatus& status, Clock::time_point now) const {
  status.picture = picture_;
  status.kept_rows = kept_rows_;
  if (picture_ == LinkStatus::Picture::kNone) return;
  if (picture_ == LinkStatus::Picture::kReceiving) {
    const auto window = std::min<Clock::duration>(now - began_, kRateWindow);
    size_t lines = 0;
    // Old entries are dropped only when a line arrives, so they are filtered again here; the rate
    // thus falls to 0 when the peer goes silent.
    for (const Clock::time_point when : recent_lines_) lines += now - when <= kRateWindow ? 1u : 0u;
    status.lines_per_second =
        Seconds(window) > 0 ? static_cast<double>(lines) / Seconds(window) : 0;
    status.picture_seconds = Seconds(now - began_);
    status.row_seconds = Seconds(now - last_row_);
    return;
  }
  // The picture's average: its lines came in the intervals between them.
  const double duration = Seconds(ended_ - began_);
  // For example, 11 lines over 5 seconds have 10 intervals, giving 2 lines per second.
  status.picture_seconds = duration;
  status.lines_per_second = duration > 0 && lines_in_picture_ > 1
                                ? static_cast<double>(lines_in_picture_ - 1) / duration
                                : 0;
}

}  // namespace quarn_app
