// SPDX-License-Identifier: GPL-3.0-or-later
// The main of the quarn executables. `quarn` runs receive, pictures and config
// itself and hands send and station to helper executables, with the very same
// arguments: only the helpers link the image library and the web server, which
// take longer to load than a receive takes to start.
#pragma once

#include <optional>

#include "apps/base/reporter.h"
#include "apps/cli/cli.h"

namespace quarn_app {

// A command that runs in a helper executable of its own.
struct HelperCommand {
  CommandLine::Command command;
  const char* word;  // on the command line
  const char* executable;
};
inline constexpr HelperCommand kSendHelper = {CommandLine::Command::kSend, "send", "quarn-send"};
inline constexpr HelperCommand kStationHelper = {CommandLine::Command::kStation, "station",
                                                 "quarn-station"};

// Returns the exit code; InputError and Failure are left to the caller.
using CommandRunner = int (*)(const CommandLine& line, Reporter& reporter);

// What a helper runs: its command, and how.
struct HelperMain {
  const HelperCommand& helper;
  CommandRunner run;
};

// main() of `quarn` (`helper` unset) and of each helper.
int ToolMain(int argc, char** argv, const std::optional<HelperMain>& helper = std::nullopt);

}  // namespace quarn_app
