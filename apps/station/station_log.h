// SPDX-License-Identifier: GPL-3.0-or-later
// The station's messages, from the loop and the page's thread, one whole line
// at a time.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "apps/base/text_encoding.h"

namespace quarn_app {

class StationLog {
 public:
  explicit StationLog(std::ostream& err) : err_(err) {}
  // Call signs, peer names, a TNC's lines and hooks' output come from
  // outside: their control bytes are shown escaped.
  void Line(const std::string& text) {
    const std::string shown = EscapeControls(text);
    const std::lock_guard lock(mutex_);
    err_ << "quarn: " << shown << "\n" << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mutex_;
};

}  // namespace quarn_app
