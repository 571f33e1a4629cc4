// SPDX-License-Identifier: GPL-3.0-or-later
// quarn receive on a link that stays open: a pseudo-terminal pair stands in for
// a serial line, and the acknowledgement must reach the far end before it closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/case_name.h"
#include "support/temp_directory.h"
#include "support/tool_runner.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr auto kTimeout = std::chrono::seconds(20);
const std::string kAcknowledgement = "PEER de QJ Uw picture is getoond OM\r\n";
const std::string kTransfer = "sop1\rABCDEFGHIJKLMNOP\reop\r";

// The tool with its standard input and output on `link`, standard error to a file.
pid_t StartReceiver(int link, const fs::path& directory, const std::vector<std::string>& extra) {
  const int err =
      ::open((directory / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, link, 0);
  posix_spawn_file_actions_adddup2(&actions, link, 1);
  posix_spawn_file_actions_adddup2(&actions, err, 2);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  std::vector<std::string> args = {tool_testing::ToolPath().string(), "receive", "--drive",
                                   (directory / "drive").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::vector<std::string> environment =
      tool_testing::ToolEnvironment(tool_testing::ToolInvocation{{}, "", directory, {}});
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(err);
  return pid;
}

// Reads from fd until `want` bytes have come or the time is up.
std::string ReadFor(int fd, size_t want) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    got.append(buffer, static_cast<size_t>(count));
  }
  return got;
}

// The exit status, or -1 if the process is still running when the time is up
// (it is then killed).
int WaitFor(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

bool StillRunning(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

void WriteAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(LiveLinkTest, TheAcknowledgementCrossesAPseudoTerminalWhileTheLinkIsOpen) {
  testing_support::TempDirectory work;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Only the tool's standard input and output may hold the slave, and nothing else the master.
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  const pid_t pid = StartReceiver(slave, work.path(), {"--screen", "screen.png"});
  ::close(slave);
  ASSERT_GT(pid, 0);

  // The row and the "eop" arrive in separate writes, as over a real line.
  WriteAll(master, kTransfer.substr(0, 10));
  std::this_thread::sleep_for(milliseconds(50));
  WriteAll(master, kTransfer.substr(10));
  EXPECT_EQ(ReadFor(master, kAcknowledgement.size()), kAcknowledgement);
  EXPECT_TRUE(StillRunning(pid));

  // Hanging up ends the input; the tool then writes its outputs and ends.
  ::close(master);
  EXPECT_EQ(WaitFor(pid), 0) << tool_testing::ReadFile(work.path() / "stderr.txt");
  EXPECT_TRUE(fs::exists(work.path() / "screen.png"));
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A hook's report is written while the link is idle, not held for the next
// line, and only once however many lines follow.
TEST(LiveLinkTest, AHooksReportIsWrittenOnceWhileTheLinkWaits) {
  testing_support::TempDirectory work;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  termios raw;
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  const pid_t pid = StartReceiver(
      slave, work.path(), {"--pictures", "pictures", "--on-picture", "sh -c 'echo told >&2'"});
  ::close(slave);
  ASSERT_GT(pid, 0);

  WriteAll(master, kTransfer);
  EXPECT_EQ(ReadFor(master, kAcknowledgement.size()), kAcknowledgement);
  const fs::path err = work.path() / "stderr.txt";
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (tool_testing::ReadFile(err).find("hook sh: told") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(tool_testing::ReadFile(err).find("hook sh: told"), std::string::npos)
      << "not written while the link was open";
  EXPECT_TRUE(StillRunning(pid));
  WriteAll(master, "sop1\rsop1\r");
  ::close(master);
  EXPECT_EQ(WaitFor(pid), 0);
  const std::string said = tool_testing::ReadFile(err);
  EXPECT_EQ(Occurrences(said, ": exit status 0"), 1u) << said;
  EXPECT_EQ(Occurrences(said, "hook sh: told"), 1u) << said;
}

struct StopCase {
  const char* name;
  std::vector<int> signals;  // sent one after the other, within a second
  int exit_code;
};

class StopSignalTest : public testing::TestWithParam<StopCase> {};

// A hang-up is the link's end, an interrupt the operator's: both end the input
// and the outputs are still written; the exit code tells an interrupted session
// from a complete one. A supervisor's repeat of the same signal changes nothing.
TEST_P(StopSignalTest, EndsTheInputAndTheOutputsAreStillWritten) {
  testing_support::TempDirectory work;
  // Our end of the input stays open, so the input never ends by itself.
  int input[2], output[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const fs::path screen = work.path() / "screen.png";
  std::vector<std::string> args = {tool_testing::ToolPath().string(), "receive",  "--drive",
                                   (work.path() / "drive").string(),  "--screen", screen.string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  std::vector<std::string> environment =
      tool_testing::ToolEnvironment(tool_testing::ToolInvocation{{}, "", work.path(), {}});
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);

  WriteAll(input[1], kTransfer);
  EXPECT_EQ(ReadFor(output[0], kAcknowledgement.size()), kAcknowledgement);
  ASSERT_TRUE(StillRunning(pid));
  for (const int signal_number : GetParam().signals) {
    ::kill(pid, signal_number);
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(WaitFor(pid), GetParam().exit_code);
  EXPECT_TRUE(fs::exists(screen));
  ::close(input[1]);
  ::close(output[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopSignalTest,
    testing::Values(StopCase{"HangUp", {SIGHUP}, 0}, StopCase{"Interrupt", {SIGINT}, 128 + SIGINT},
                    StopCase{"Terminate", {SIGTERM}, 128 + SIGTERM},
                    StopCase{"TerminateTwice", {SIGTERM, SIGTERM}, 128 + SIGTERM},
                    StopCase{"InterruptTwice", {SIGINT, SIGINT}, 128 + SIGINT}),
    testing_support::ByCaseName());

}  // namespace
