// SPDX-License-Identifier: GPL-3.0-or-later
// quarn-send: `quarn send`, the one command that links the image library.
#include <unistd.h>

#include <iostream>

#include "apps/base/signals.h"
#include "apps/cli/tool_main.h"
#include "apps/send/send_command.h"

namespace {

int RunSendLine(const quarn_app::CommandLine& line, quarn_app::Reporter&) {
  quarn_app::SendControl control;
  if (line.send.destination.kind != quarn_app::SendDestination::Kind::kNone) {
    // A stop ends the writing at a line end, to say what arrived.
    quarn_app::InstallSignalHandlers();
    control.stop_fd = quarn_app::StopWakeFd();
    control.stop_signal = [] { return quarn_app::InterruptSignal(); };
    control.err_fd = STDERR_FILENO;
  }
  return quarn_app::RunSend(line.send, STDIN_FILENO, STDOUT_FILENO, std::cerr, control);
}

}  // namespace

int main(int argc, char** argv) {
  return quarn_app::ToolMain(argc, argv,
                             quarn_app::HelperMain{quarn_app::kSendHelper, RunSendLine});
}
