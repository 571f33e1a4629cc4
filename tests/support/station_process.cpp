// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/station_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/tool_runner.h"

namespace testing_support {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the station as a child process, possibly under a wrapper program, and follows it through
// its growing error file. Count rereads that file from the start, WaitFor polls Count, and TcpPort
// builds on WaitFor to find a port the station reports. Stop is Signal followed by Wait, and a
// child that Wait has reaped is no longer signalled. Two free functions prepare a shortened
// transcript and list the resulting pictures.
StationProcess::StationProcess(const fs::path& directory, const std::vector<std::string>& args,
                               const std::vector<std::string>& wrapper)
    : directory_(directory) {
  tool_testing::ToolInvocation invocation;
  invocation.directory = directory;
  invocation.args = {"station", "--state", "state", "--pictures", "pictures"};
  invocation.args.insert(invocation.args.end(), args.begin(), args.end());
  fs::path executable = tool_testing::ToolPath();
  if (!wrapper.empty()) {
    // The wrapper runs the tool: its own words, then the tool's.
    invocation.args.insert(invocation.args.begin(), executable.string());
    // Inserted after the tool's path so that it lands in front of it: the wrapper {"prlimit",
    // "--nofile=64"} gives the arguments "--nofile=64", the tool's path, "station" and so on, with
    // "prlimit" as the executable.
    invocation.args.insert(invocation.args.begin(), wrapper.begin() + 1, wrapper.end());
    executable = wrapper.front();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const fs::path out = directory / "station.out";
  const fs::path err = directory / "station.err";
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  pid_ = tool_testing::SpawnTool(executable, invocation, actions);
  posix_spawn_file_actions_destroy(&actions);
}

StationProcess::~StationProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string StationProcess::err() const {
  return tool_testing::ReadFile(directory_ / "station.err");
}

size_t StationProcess::Count(const std::string& needle) const {
  const std::string text = err();
  size_t count = 0;
  // The search resumes one character on, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool StationProcess::WaitFor(const std::string& needle, int count,
                             std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // The count is taken before the clock is looked at, so even a timeout of zero checks the file
  // once.
  while (Count(needle) < static_cast<size_t>(count)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int StationProcess::TcpPort(int nth) const {
  const std::string needle = "listening on tcp 127.0.0.1:";
  if (!WaitFor(needle, nth)) return 0;
  const std::string text = err();
  size_t at = text.find(needle);
  // For nth = 2 the loop runs once, from the first match to the second. WaitFor has already seen
  // nth matches, so the search finds each of them.
  for (int i = 1; i < nth; ++i) at = text.find(needle, at + 1);
  // atoi stops at the first character that is not a digit, so the rest of the log does not matter.
  return std::atoi(text.c_str() + at + needle.size());
}

void StationProcess::Signal(int signal) {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

int StationProcess::Stop(int signal, std::chrono::milliseconds timeout) {
  Signal(signal);
  return Wait(timeout);
}

int StationProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (pid_ > 0 && !exited_) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Tested after waitpid, so a child that has already ended is reported even when the time is
    // up.
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string SampleTranscript(int rows) {
  const std::string sample =
      tool_testing::ReadFile(fs::path(QUARN_SOURCE_DIR) / "examples" / "sample.txt");
  std::string out;
  size_t at = 0;
  // Counting from 0 to rows inclusive takes rows + 1 lines: rows = 2 gives the header and two
  // rows. A shorter sample ends the loop at its last complete line.
  for (int line = 0; line <= rows; ++line) {  // "sop4", then the rows
    const size_t end = sample.find("\r\n", at);
    if (end == std::string::npos) break;
    // The 2 keeps the CR LF: for "sop4\r\n" at 0, end is 4, six characters are copied and the next
    // line starts at 6.
    out += sample.substr(at, end + 2 - at);
    at = end + 2;
  }
  return out + "eop\r\n";
}

std::vector<std::string> PictureFiles(const fs::path& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error_code overload a directory that does not exist gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets a test compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testing_support
