// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/cli/tool_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/base/errors.h"
#include "apps/base/signals.h"
#include "apps/cli/pictures_command.h"
#include "apps/receive/receive_command.h"
#include "apps/view/live_view.h"

#ifndef QUARN_HELPER_DIR
#error "QUARN_HELPER_DIR: where the helpers are installed, relative to quarn's directory"
#endif

namespace quarn_app {

namespace {

// A standard descriptor that is not open is held by /dev/null opened the wrong
// way round, so that its use fails (EBADF) and no file the tool opens later
// takes its number.
void HoldClosedStandardDescriptors() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

const HelperCommand* HelperFor(CommandLine::Command command) {
  for (const HelperCommand* helper : {&kSendHelper, &kStationHelper}) {
    if (helper->command == command) return helper;
  }
  return nullptr;
}

const HelperCommand* HelperFor(std::string_view word) {
  for (const HelperCommand* helper : {&kSendHelper, &kStationHelper}) {
    if (word == helper->word) return helper;
  }
  return nullptr;
}

// The places a helper is looked for, in order: beside the running executable (a
// build tree), then in `helper_dir`, relative to it unless absolute (the
// installed layout).
std::vector<std::filesystem::path> HelperCandidates(const std::filesystem::path& executable,
                                                    const std::filesystem::path& helper_dir,
                                                    const char* helper_name) {
  const std::filesystem::path directory = executable.parent_path();
  return {directory / helper_name, (directory / helper_dir / helper_name).lexically_normal()};
}

// Replaces this process by the helper, given `argv` unchanged; returns the exit
// code only when the helper cannot be run, after saying why.
int ExecHelper(const HelperCommand& helper, char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::cerr << "quarn: " << helper.word
              << ": cannot find the running executable (/proc/self/exe): " << error.message()
              << "\n";
    return kExitFailure;
  }
  const std::vector<std::filesystem::path> candidates =
      HelperCandidates(self, QUARN_HELPER_DIR, helper.executable);
  for (const std::filesystem::path& path : candidates) {
    ::execv(path.c_str(), argv);
    if (errno == ENOENT || errno == ENOTDIR) continue;
    std::cerr << "quarn: " << helper.word << ": cannot run " << path.string() << ": "
              << std::strerror(errno) << "\n";
    return kExitFailure;
  }
  std::cerr << "quarn: " << helper.word << ": its helper is missing: " << candidates.back().string()
            << " (nor beside quarn: " << candidates.front().string() << ")\n";
  return kExitFailure;
}

int RunReceiveLine(const CommandLine& line, Reporter& reporter) {
  reporter.SetQuiet(line.receive.quiet);
  InstallSignalHandlers();
  ReceiveControl control;
  control.stopped = [] { return StopSignal() != 0; };
  control.wake_fd = StopWakeFd();
  control.stop_reason = [] {
    const char* name = ::sigabbrev_np(StopSignal());
    return name != nullptr ? std::string("SIG") + name : std::string();
  };
  // The live view follows the session from its start to the end of the input.
  std::unique_ptr<LiveView> view;
  const bool reads_stdin =
      line.receive.transcripts.empty() ||
      std::find(line.receive.transcripts.begin(), line.receive.transcripts.end(),
                kStandardStream) != line.receive.transcripts.end();
  control.attach = [&](ReceiveSession& session) {
    view = OpenLiveView(line.receive.view, session, reporter, STDERR_FILENO, STDIN_FILENO,
                        STDOUT_FILENO, reads_stdin, line.receive.stations.peer_station);
    if (view) SetImmediateEndHook(&RestoreTerminalAfterSignal);
  };
  control.after_call = [&](const ReceiveSession&) {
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
  const int code = RunReceive(line.receive, STDIN_FILENO, STDOUT_FILENO, reporter, control);
  // An interrupted session tells so, unless something failed as well.
  if (code == kExitSuccess && InterruptSignal() != 0) return ExitCodeForSignal(InterruptSignal());
  return code;
}

int RunCommand(const CommandLine& line, Reporter& reporter) {
  switch (line.command) {
    case CommandLine::Command::kReceive:
      return RunReceiveLine(line, reporter);
    case CommandLine::Command::kPictures:
      return RunPictures(line.pictures, *line.config, std::cout, std::cerr);
    case CommandLine::Command::kConfig:
      for (const std::string& warning : line.config->warnings()) reporter.Warning(warning);
      std::cout << line.config->ToToml(line.show_secrets);
      return kExitSuccess;
    default:
      throw Failure("no such command in this executable");
  }
}

}  // namespace

int ToolMain(int argc, char** argv, const std::optional<HelperMain>& helper) {
  HoldClosedStandardDescriptors();
  // The helper parses the words itself, and is the only one to read what they
  // name (a configuration file may be a pipe).
  if (!helper && argc > 1) {
    if (const HelperCommand* own = HelperFor(argv[1])) return ExecHelper(*own, argv);
  }
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLine line = ParseCommandLine(args, std::cout, std::cerr);
  if (line.command == CommandLine::Command::kNone) return line.exit_code;
  if (helper && line.command != helper->helper.command) {
    std::cerr << "quarn: " << helper->helper.executable << " runs 'quarn " << helper->helper.word
              << "' only\n";
    return kExitBadInput;
  }
  // A helper's command the parse found after some other word.
  if (!helper) {
    if (const HelperCommand* other = HelperFor(line.command)) return ExecHelper(*other, argv);
  }

  Reporter reporter(std::cerr);
  try {
    return helper ? helper->run(line, reporter) : RunCommand(line, reporter);
  } catch (const InputError& e) {
    reporter.Error(e.what());
    return kExitBadInput;
  } catch (const std::exception& e) {
    reporter.Error(e.what());
    return kExitFailure;
  }
}

}  // namespace quarn_app
