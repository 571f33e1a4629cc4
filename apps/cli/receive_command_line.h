// SPDX-License-Identifier: GPL-3.0-or-later
// The receive command's own options: its transcripts and what it writes
// besides the pictures. The settings come from the configuration's schema.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

#include "apps/base/config.h"
#include "apps/receive/receive_command.h"

namespace quarn_app {

class ReceiveCommandLine {
 public:
  // Declares the options on `command`; keep this as long as it.
  explicit ReceiveCommandLine(CLI::App& command);
  ReceiveCommandLine(const ReceiveCommandLine&) = delete;
  ReceiveCommandLine& operator=(const ReceiveCommandLine&) = delete;

  // The command to run: these options, and `config` with the command line's
  // settings applied. InputError naming the option when one is bad.
  ReceiveCommand Resolve(const Configuration& config, const Environment& environment) const;
  // The options' targets as they were declared.
  void Reset() {
    command_ = ReceiveCommand{};
    screen_.clear();
    vram_.clear();
    trace_.clear();
  }

 private:
  ReceiveCommand command_;
  std::string screen_, vram_, trace_;
  CLI::Option* program_ = nullptr;
  CLI::Option* screen_option_ = nullptr;
  CLI::Option* vram_option_ = nullptr;
  CLI::Option* trace_option_ = nullptr;
};

}  // namespace quarn_app
