// SPDX-License-Identifier: GPL-3.0-or-later
// Programs run after each saved picture ("hooks"): started with an argument
// vector, never through a shell, in the background, each stopped after a time
// limit. Received bytes reach them only as the file-safe call sign.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn_app {

inline constexpr std::chrono::milliseconds kDefaultHookTimeout{60'000};

// Splits a command into words at blanks. '...' keeps its characters as they
// are; "..." too, except that \" and \\ stand for " and \; outside quotes a
// backslash keeps the next character. Nothing else is special: no variables,
// no globbing, no operators. InputError naming `option` on an open quote, a
// trailing backslash or no words.
std::vector<std::string> SplitCommandWords(const std::string& command, const std::string& option);

// What a hook learns of the picture.
struct HookPicture {
  std::filesystem::path path;
  std::string peer;  // file-safe call sign
  int width = 0;
  int rows = 0;
  std::string state;  // complete, unfinished, continued
  std::string time;   // RFC 3339, UTC
};

// {path}, {peer}, {width}, {rows}, {state} and {time} replaced wherever they
// stand inside a word; any other brace is kept.
std::vector<std::string> ExpandHookWords(const std::vector<std::string>& words,
                                         const HookPicture& picture);
// QUARN_PICTURE, QUARN_PEER, QUARN_WIDTH, QUARN_ROWS, QUARN_STATE, QUARN_TIME.
std::map<std::string, std::string> HookEnvironment(const HookPicture& picture);

enum class HookReport { kEvent, kWarning };

class HookRunner {
 public:
  // The lines of one report, without the tool's prefix or line ends: what
  // happened, then the hook's standard error, a line each.
  using ReportSink = std::function<void(HookReport, const std::vector<std::string>& lines)>;

  // Each hook is a program and its arguments. `report` receives one report at
  // a time, from the runner's own thread or from Run's caller, never two at
  // once.
  // InputError for a hook without a program.
  HookRunner(std::vector<std::vector<std::string>> hooks, std::chrono::milliseconds timeout,
             ReportSink report);
  // Waits as WaitAll does.
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  bool empty() const { return hooks_.empty(); }

  // Starts every hook for the picture and returns at once. Standard input and
  // output are /dev/null (the tool's are the link); standard error is kept for
  // the report. A hook that cannot be started is reported; nothing throws.
  void Run(const HookPicture& picture);

  // Returns when every hook started so far has ended; one still running at its
  // limit is killed with its process group.
  void WaitAll();

 private:
  struct Running {
    pid_t pid;
    int stderr_fd;  // -1 once it has closed
    std::string name;
    std::string picture;
    std::string output;
    bool truncated = false;
    std::chrono::steady_clock::time_point deadline;
    bool killed = false;
    int group_slot = -1;  // in the registry of groups a tool ending at once kills
  };

  void Report(HookReport level, const std::vector<std::string>& lines);
  void Monitor();
  void Start(const std::vector<std::string>& words, const HookPicture& picture);
  void Finish(const Running& hook, int status);

  std::vector<std::vector<std::string>> hooks_;
  std::chrono::milliseconds timeout_;
  ReportSink report_;
  std::mutex report_mutex_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<Running> running_;
  bool stopping_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread monitor_;
};

}  // namespace quarn_app
