// SPDX-License-Identifier: GPL-3.0-or-later
// The station's messages, from the loop and the page's thread, one whole line
// at a time.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace quarn_app {

class StationLog {
 public:
  explicit StationLog(std::ostream& err) : err_(err) {}
  void Line(const std::string& text) {
    const std::lock_guard lock(mutex_);
    err_ << "quarn: " << text << "\n" << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mutex_;
};

}  // namespace quarn_app
