// SPDX-License-Identifier: GPL-3.0-or-later
// How far a transfer on a link has got, on standard error: on a terminal one
// line redrawn in place (a bar, the rows sent and arrived, the rate, the time
// left), else one plain line per event and per tenth of the rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace quarn_app {

struct ProgressState {
  int rows = 0;       // the picture's height
  int rows_sent = 0;  // absolute: the rows kept from before count as sent and arrived
  int rows_arrived = 0;
  uint64_t bytes = 0;  // of this transfer
  uint64_t bytes_sent = 0;
  uint64_t bytes_arrived = 0;
  std::chrono::steady_clock::duration elapsed{};  // since the link was made
};

// The display's line without a bar: "87 of 160 rows sent, 80 arrived, 1,040
// bit/s, 1 min 5 s left". `baud` estimates the time until a rate is measured.
std::string ProgressText(const ProgressState& state, int baud);
// The bar, `width` characters between brackets: '#' arrived, '=' sent.
std::string ProgressBar(const ProgressState& state, int width);

class SendProgress {
 public:
  // `terminal`: redraw in place, `columns` wide. `quiet`: no progress and no
  // events, only what Warning and Final say.
  SendProgress(std::ostream& err, bool terminal, int columns, bool quiet, int baud);
  ~SendProgress();
  SendProgress(const SendProgress&) = delete;
  SendProgress& operator=(const SendProgress&) = delete;

  void Event(std::string_view text);
  void Warning(std::string_view text);
  // Said even when quiet: the outcome, what arrived, how to continue.
  void Final(std::string_view text);
  void Update(const ProgressState& state);
  // Takes the bar away, leaving the line empty.
  void Clear();

 private:
  void Line(std::string_view text);

  std::ostream& err_;
  bool terminal_;
  int columns_;
  bool quiet_;
  int baud_;
  bool drawn_ = false;
  int tenths_reported_ = 0;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace quarn_app
