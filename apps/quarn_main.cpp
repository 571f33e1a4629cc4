// quarn: receive picture transfers through QUARN on the model PC, or make them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "apps/cli.h"
#include "apps/commands.h"
#include "apps/errors.h"
#include "apps/live_view.h"
#include "apps/pictures_command.h"
#include "apps/reporter.h"
#include "apps/send_command.h"
#include "apps/signals.h"
#include "apps/station.h"

namespace {

// A standard descriptor that is not open is held by /dev/null opened the wrong
// way round, so that its use fails (EBADF) and no file the tool opens later
// takes its number.
void HoldClosedStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Only EBADF means closed; after any other error the descriptor is left alone.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    // open returns the lowest free number, and the loop goes upwards, so `held` is normally `fd`
    // itself and must stay open. It differs only if a lower descriptor could not be held.
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Comes first, before anything below can open a file and be given number 0, 1 or 2.
  HoldClosedStandardDescriptors();
  // With argc 0 there is no program name to skip, and skipping one would put the start of the
  // range past its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quarn_app::CommandLine line = quarn_app::ParseCommandLine(args, std::cout, std::cerr);
  if (line.command == quarn_app::CommandLine::Command::kNone) return line.exit_code;

  // Declared outside the try block so that the handlers can still report through it.
  quarn_app::Reporter reporter(std::cerr);
  try {
    if (line.command == quarn_app::CommandLine::Command::kReceive) {
      reporter.SetQuiet(line.receive.quiet);
      quarn_app::InstallSignalHandlers();
      quarn_app::ReceiveControl control;
      control.stopped = [] { return quarn_app::StopSignal() != 0; };
      control.wake_fd = quarn_app::StopWakeFd();
      control.stop_reason = [] {
        // The abbreviation comes without its prefix, "INT" for SIGINT, and is null for a number it
        // does not know; the reason is then empty.
        const char* name = ::sigabbrev_np(quarn_app::StopSignal());
        return name != nullptr ? std::string("SIG") + name : std::string();
      };
      // The live view follows the session from its start to the end of the input.
      std::unique_ptr<quarn_app::LiveView> view;
      // Standard input carries the transcript when no file is named or when the stream's own name
      // is among them. The view is handed the same descriptor and has to know.
      const bool reads_stdin =
          line.receive.transcripts.empty() ||
          std::find(line.receive.transcripts.begin(), line.receive.transcripts.end(),
                    quarn_app::kStandardStream) != line.receive.transcripts.end();
      // The callbacks share `view` by reference. It is null until this one runs and may stay null
      // after it, so the others test it at each call.
      control.attach = [&](quarn_app::ReceiveSession& session) {
        view = quarn_app::OpenLiveView(line.receive.view, session, reporter, STDERR_FILENO,
                                       STDIN_FILENO, STDOUT_FILENO, reads_stdin,
                                       line.receive.stations.peer_station);
        // Set only when a view was opened, as without one there is no terminal state to restore.
        if (view) quarn_app::SetImmediateEndHook(&quarn_app::RestoreTerminalAfterSignal);
      };
      control.after_call = [&](const quarn_app::ReceiveSession&) {
        if (view) view->AfterCall();
      };
      control.idle_timeout_ms = [&] { return view ? view->IdleTimeoutMs() : -1; };
      control.on_idle = [&] {
        if (view) view->OnIdle();
      };
      control.before_send = [&] {
        if (view) view->BeforeOutput();
      };
      control.input_ended = [&] {
        if (view) view->Close();
      };
      const int code =
          quarn_app::RunReceive(line.receive, STDIN_FILENO, STDOUT_FILENO, reporter, control);
      // An interrupted session tells so, unless something failed as well.
      if (code == quarn_app::kExitSuccess && quarn_app::InterruptSignal() != 0) {
        // The shell's convention for an end by signal: SIGINT, number 2, gives 130.
        return 128 + quarn_app::InterruptSignal();
      }
      return code;
    }
    if (line.command == quarn_app::CommandLine::Command::kStation) {
      return quarn_app::RunStation(line.station, STDIN_FILENO, STDOUT_FILENO, std::cerr);
    }
    if (line.command == quarn_app::CommandLine::Command::kPictures) {
      // The parser must have set `config` for this command and for kConfig below; both dereference
      // it untested.
      return quarn_app::RunPictures(line.pictures, *line.config, std::cout, std::cerr);
    }
    if (line.command == quarn_app::CommandLine::Command::kConfig) {
      // Warnings go to standard error, which leaves standard output as pure TOML.
      for (const std::string& warning : line.config->warnings()) reporter.Warning(warning);
      std::cout << line.config->ToToml();
      return quarn_app::kExitSuccess;
    }
    // Whatever is not handled above is taken as send, so a new command needs its branch before
    // this line.
    return quarn_app::RunSend(line.send, STDIN_FILENO, STDOUT_FILENO, std::cerr);
  } catch (const quarn_app::InputError& e) {
    reporter.Error(e.what());
    return quarn_app::kExitBadInput;
  } catch (const std::exception& e) {
    reporter.Error(e.what());
    return quarn_app::kExitFailure;
  }
}
