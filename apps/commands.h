// The receive command, callable without the command line: options in,
// exit code out (InputError and Failure carry the rest to the caller).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/receiver.h"

namespace quarn_app {

inline constexpr char kStandardStream[] = "-";

struct ReceiveCommand {
  std::vector<std::string> transcripts;  // none, or "-": standard input
  qj::StationFields stations;
  std::optional<std::filesystem::path> drive;  // unset: DefaultDrive()
  std::string program_path = kDefaultProgramPath;
  int scan_lines = 480;
  std::optional<std::filesystem::path> screen;
  std::optional<std::filesystem::path> pictures;
  std::optional<std::filesystem::path> vram;
  std::optional<std::filesystem::path> trace;
};

// $XDG_STATE_HOME/quarn/drive, else $HOME/.local/state/quarn/drive.
std::filesystem::path DefaultDrive();

// Reads `fd` until its end (or until `stopped` says so after an interrupted
// read), delivering each line to the session as soon as it has ended. Warnings
// name the transcript as `name`.
void ReceiveStream(ReceiveSession& session, int fd, const std::string& name, std::ostream& err,
                   const std::function<bool()>& stopped);

// Returns the exit code; InputError and Failure are left to the caller.
int RunReceive(
    const ReceiveCommand& command, int stdin_fd, int stdout_fd, std::ostream& err,
    const std::function<bool()>& stopped = [] { return false; });

}  // namespace quarn_app
