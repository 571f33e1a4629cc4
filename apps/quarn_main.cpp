// quarn: receive picture transfers through QUARN on the model PC, or make them.
#include <unistd.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "apps/cli.h"
#include "apps/commands.h"
#include "apps/errors.h"
#include "apps/reporter.h"
#include "apps/signals.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quarn_app::CommandLine line = quarn_app::ParseCommandLine(args, std::cout, std::cerr);
  if (line.command == quarn_app::CommandLine::Command::kNone) return line.exit_code;

  quarn_app::Reporter reporter(std::cerr);
  try {
    if (line.command == quarn_app::CommandLine::Command::kReceive) {
      reporter.SetQuiet(line.receive.quiet);
      quarn_app::InstallSignalHandlers();
      quarn_app::ReceiveControl control;
      control.stopped = [] { return quarn_app::StopSignal() != 0; };
      control.wake_fd = quarn_app::StopWakeFd();
      const int code =
          quarn_app::RunReceive(line.receive, STDIN_FILENO, STDOUT_FILENO, reporter, control);
      // An interrupted session tells so, unless something failed as well.
      if (code == quarn_app::kExitSuccess && quarn_app::InterruptSignal() != 0) {
        return 128 + quarn_app::InterruptSignal();
      }
      return code;
    }
    return quarn_app::RunSend(line.send, STDIN_FILENO, STDOUT_FILENO, std::cerr);
  } catch (const quarn_app::InputError& e) {
    reporter.Error(e.what());
    return quarn_app::kExitBadInput;
  } catch (const std::exception& e) {
    reporter.Error(e.what());
    return quarn_app::kExitFailure;
  }
}
