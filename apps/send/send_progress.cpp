// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/send_progress.h"

#include <algorithm>
#include <cmath>

#include "apps/send/image_input.h"
#include "apps/send/send_command.h"

namespace quarn_app {

namespace {

// Words the state of a transfer and shows it on the error stream. Update either redraws one line
// in place or, off a terminal, prints a line when a further tenth of the rows has arrived.
// Messages go through Line, which first clears a drawn progress line, so that the two never share
// a line; drawn_ records whether there is one. Being quiet silences Update and Event, but not
// Warning and Final.
constexpr char kClearLine[] = "\r\x1b[K";
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// A rate measured over less than this says little.
constexpr double kShortestMeasure = 0.5;
constexpr int kBarWidth = 30;
// The bar, its brackets and a space take 33 columns; at 90 columns that leaves 56 for the text.
constexpr int kNarrowestWithBar = kBarWidth + 60;

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Rounds up first, so a started second counts whole. 65 gives "1 min 5 s"; from an hour on the
// seconds are dropped, and 3725 gives "1 h 2 min".
std::string TimeLeft(double seconds) {
  const auto whole = static_cast<long>(std::ceil(seconds));
  if (whole < 60) return std::to_string(whole) + " s";
  if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
  return std::to_string(whole / 3600) + " h " + std::to_string(whole / 60 % 60) + " min";
}

}  // namespace

std::string ProgressText(const ProgressState& state, int baud) {
  std::string text = std::to_string(state.rows_sent) + " of " + std::to_string(state.rows) +
                     " rows sent, " + std::to_string(state.rows_arrived) + " arrived";
  const double seconds = Seconds(state.elapsed);
  // The min keeps the unsigned subtraction from wrapping if more bytes are reported as arrived
  // than the transfer has.
  const uint64_t left = state.bytes - std::min(state.bytes, state.bytes_arrived);
  double estimate = TransferSeconds(left, baud);
  if (seconds >= kShortestMeasure && state.bytes_arrived > 0) {
    // 650 bytes in 5 s make 1,040 bit/s; 8,450 bytes left then take 65 s. The test for arrived
    // bytes also keeps this rate from being a zero divisor.
    const double bits_per_second = static_cast<double>(state.bytes_arrived) * 8 / seconds;
    text += ", " + Grouped(static_cast<uint64_t>(bits_per_second)) + " bit/s";
    estimate = static_cast<double>(left) * 8 / bits_per_second;
  }
  if (left > 0) text += ", " + TimeLeft(estimate) + " left";
  return text;
}

std::string ProgressBar(const ProgressState& state, int width) {
  const auto cells = [&](int rows) {
    return state.rows == 0 ? width
                           : static_cast<int>(static_cast<int64_t>(rows) * width / state.rows);
  };
  const int arrived = cells(state.rows_arrived);
  // Never less than `arrived`, or the count of '=' would be negative and turn into a huge size.
  // With 80 of 160 rows arrived, 87 sent and a width of 30, the bar has 15 '#', one '=' and 14
  // spaces.
  const int sent = std::max(arrived, cells(state.rows_sent));
  return "[" + std::string(static_cast<size_t>(arrived), '#') +
         std::string(static_cast<size_t>(sent - arrived), '=') +
         std::string(static_cast<size_t>(width - sent), ' ') + "]";
}

SendProgress::SendProgress(std::ostream& err, bool terminal, int columns, bool quiet, int baud)
    : err_(err), terminal_(terminal), columns_(columns), quiet_(quiet), baud_(baud) {}

SendProgress::~SendProgress() { Clear(); }

void SendProgress::Clear() {
  if (!drawn_) return;
  err_ << kClearLine << std::flush;
  drawn_ = false;
}

void SendProgress::Line(std::string_view text) {
  Clear();
  err_ << "quarn: " << text << "\n" << std::flush;
}

void SendProgress::Event(std::string_view text) {
  if (!quiet_) Line(text);
}

void SendProgress::Warning(std::string_view text) { Line("warning: " + std::string(text)); }

void SendProgress::Final(std::string_view text) { Line(text); }

void SendProgress::Update(const ProgressState& state) {
  if (quiet_) return;
  if (!terminal_) {
    // A line at each tenth of the rows that arrived.
    const int tenths = state.rows == 0 ? 10 : state.rows_arrived * 10 / state.rows;
    // A jump over several tenths makes one line, and nothing is printed before the first tenth is
    // full.
    if (tenths > tenths_reported_) {
      tenths_reported_ = tenths;
      Line(ProgressText(state, baud_));
    }
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Updates that come too soon are dropped, not kept for later. After a Clear the next one draws
  // at once.
  if (drawn_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  std::string line = ProgressText(state, baud_);
  if (columns_ >= kNarrowestWithBar) line = ProgressBar(state, kBarWidth) + " " + line;
  // One character short of the width, so that the line never wraps.
  if (columns_ > 1 && line.size() >= static_cast<size_t>(columns_))
    line.resize(static_cast<size_t>(columns_ - 1));
  err_ << kClearLine << line << std::flush;
  drawn_ = true;
}

}  // namespace quarn_app
