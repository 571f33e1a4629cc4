// SPDX-License-Identifier: GPL-3.0-or-later
// Deadlines for the waits of a link, on the monotonic clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

namespace quarn_app {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(std::chrono::milliseconds timeout) : at_(Clock::now() + timeout) {}

  bool Passed() const { return Clock::now() >= at_; }
  void Restart(std::chrono::milliseconds timeout) { at_ = Clock::now() + timeout; }
  // What is left, for poll(): 0 once passed, at most `cap` ms.
  int PollMs(int cap = 1000) const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, cap));
  }

 private:
  Clock::time_point at_;
};

// "30 s", "1.5 s", "0.2 s".
inline std::string SecondsText(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1);
  while (text.back() == '0') text.pop_back();
  return text + " s";
}

}  // namespace quarn_app
