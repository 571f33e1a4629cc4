// SPDX-License-Identifier: GPL-3.0-or-later
// What a connection's card tells of the picture on its screen besides its
// size: whether it is arriving, saved or left unfinished, since when, how
// fast the lines come and how long the link has been silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "apps/receive/receive_session.h"
#include "apps/station/station_page.h"

namespace quarn_app {

class LinkFigures {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRateWindow = std::chrono::seconds(5);

  // After each line call, with what it did; `saved` when the call's "eop"
  // had the picture saved.
  void Line(const LineReport& line, bool saved, Clock::time_point now);
  // The connection ended; `kept_rows` are in the spool file when it ended
  // inside a picture.
  void Ended(int kept_rows, Clock::time_point now);
  // Fills the status's picture state, rate and clocks.
  void Fill(LinkStatus& status, Clock::time_point now) const;

 private:
  std::deque<Clock::time_point> recent_lines_;  // within the rate's window
  Clock::time_point began_{};
  Clock::time_point ended_{};
  Clock::time_point last_row_{};
  uint64_t lines_in_picture_ = 0;
  LinkStatus::Picture picture_ = LinkStatus::Picture::kNone;
  int kept_rows_ = 0;
};

}  // namespace quarn_app
