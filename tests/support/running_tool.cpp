// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/running_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

namespace tool_testing {

namespace {

// Runs the tool as a child process and watches it through two output files and its exit status.
// The constructor redirects the streams and spawns the child, WaitFor rereads the error file until
// a text appears, and Wait polls for the end. Once Wait has reaped the child, exited_ keeps Signal
// and the destructor from using a pid that the system may have given to another process.
constexpr auto kPollInterval = std::chrono::milliseconds(10);

}  // namespace

RunningTool::RunningTool(const ToolInvocation& invocation, const std::string& name)
    : out_path_(invocation.directory / (name + ".out")),
      err_path_(invocation.directory / (name + ".err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in order, so the output files are opened before the directory changes and a
  // relative path still resolves from the parent's directory.
  posix_spawn_file_actions_addchdir_np(&actions, invocation.directory.c_str());
  pid_ = SpawnTool(ToolPath(), invocation, actions);
  posix_spawn_file_actions_destroy(&actions);
}

RunningTool::~RunningTool() {
  // SIGKILL cannot be caught, so the blocking waitpid comes back, and it leaves no zombie behind.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string RunningTool::out() const { return ReadFile(out_path_); }
std::string RunningTool::err() const { return ReadFile(err_path_); }

std::string RunningTool::WaitFor(const std::string& needle,
                                 std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string text = err();
    if (const size_t at = text.find(needle); at != std::string::npos) {
      const size_t begin = at + needle.size();
      const size_t end = text.find_first_of(" \n", begin);
      // With the needle "port " and the text "port 4711\n" this gives "4711"; with no space or
      // newline after it, the rest of the text is taken.
      return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  ADD_FAILURE() << "no \"" << needle << "\" in:\n" << err();
  return "";
}

void RunningTool::Signal(int signal) const {
  if (pid_ > 0 && !exited_) ::kill(pid_, signal);
}

int RunningTool::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // An exit code of 3 comes back as 3, an end by SIGTERM (15) as 143.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return -1;
}

}  // namespace tool_testing
