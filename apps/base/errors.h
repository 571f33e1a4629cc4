// SPDX-License-Identifier: GPL-3.0-or-later
// The tool's two kinds of failure, told apart by their exit codes.
#pragma once

#include <stdexcept>

namespace quarn_app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

// Bad usage or bad input: a missing or unreadable file, a value out of range.
// The message names the file, line or option at fault.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Anything else that stops the tool: an output that cannot be written, a fault
// in the model.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quarn_app
