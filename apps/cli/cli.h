// SPDX-License-Identifier: GPL-3.0-or-later
// The command line: argument words in, the command to run out. Callable without
// a process around it (help, version and every refusal are returned, never
// exited), so a fuzz target can drive it.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "apps/base/config.h"
#include "apps/base/errors.h"
#include "apps/cli/pictures_command.h"
#include "apps/receive/receive_command.h"
#include "apps/send/send_options.h"
#include "apps/station/station_options.h"

namespace quarn_app {

struct CommandLine {
  enum class Command { kNone, kReceive, kSend, kStation, kPictures, kConfig };
  // kNone: nothing to run; `exit_code` is what the tool ends with (0 after
  // --help or --version, 2 after a refusal, already explained on `err`).
  Command command = Command::kNone;
  int exit_code = kExitSuccess;
  ReceiveCommand receive;
  SendCommand send;
  StationOptions station;
  PicturesCommand pictures;
  // The settings in force, for kPictures and kConfig.
  std::optional<Configuration> config;
  bool show_secrets = false;  // kConfig: the hooks' arguments too
};

// `args` are the words after the program's name. Help and version text go to
// `out`, refusals ("quarn: ..." naming the option) to `err`. The
// configuration file and the default directories come from `environment`.
CommandLine ParseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err,
                             const Environment& environment = ProcessEnvironment());
// The same with every option of the chosen command declared, as for help.
// ParseCommandLine declares only the settings the words name, and gives what
// this gives.
CommandLine ParseCommandLineWithEveryOption(const std::vector<std::string>& args, std::ostream& out,
                                            std::ostream& err,
                                            const Environment& environment = ProcessEnvironment());

// "--name=" with nothing after the sign becomes "--name" and an empty word, so
// that the empty value is the option's and the next word stays what it is.
// Only options for which `takes_value` holds are split; words after "--" are
// left alone.
std::vector<std::string> SplitEmptyAssignments(
    const std::vector<std::string>& args,
    const std::function<bool(std::string_view name)>& takes_value);

}  // namespace quarn_app
