// SPDX-License-Identifier: GPL-3.0-or-later
// Programs run after each saved picture ("hooks"): started with an argument
// vector, never through a shell, in the background, a few at a time, each
// stopped after a time limit with every process it started. Received bytes
// reach them only as the file-safe call sign.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn_app {

inline constexpr std::chrono::milliseconds kDefaultHookTimeout{60'000};
// Hooks running at once; the others wait in order.
inline constexpr int kDefaultMaxHooks = 4;
inline constexpr int kMaxHooksLimit = 64;
// Hooks waiting for a turn; one more is not run, with a warning.
inline constexpr size_t kMaxWaitingHooks = 256;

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
  // At most `max_running` (1 to kMaxHooksLimit) run at once.
  // InputError for a hook without a program.
  HookRunner(std::vector<std::vector<std::string>> hooks, std::chrono::milliseconds timeout,
             ReportSink report, int max_running = kDefaultMaxHooks);
  // Waits as WaitAll does.
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  bool empty() const { return hooks_.empty(); }

  // Starts every hook for the picture, or queues it behind those running, and
  // returns at once. Standard input and output are /dev/null (the tool's are
  // the link); standard error is kept for the report. A hook that cannot be
  // started, or finds the queue full, is reported; nothing throws.
  void Run(const HookPicture& picture);

  // Returns when every hook run so far has ended, each with every process it
  // started; one still running at its limit is killed with all of them.
  void WaitAll();

 private:
  struct Waiting {
    std::vector<std::string> words;
    HookPicture picture;
  };
  // A process a hook started, found by walking its tree; with the tool as the
  // subreaper it stays in reach after its parent has ended, setsid or not.
  struct Descendant {
    pid_t pid;
    pid_t group;
  };
  struct Running {
    pid_t pid;      // 0 once it has ended and been reported
    int stderr_fd;  // -1 once it has closed
    std::string name;
    std::string picture;
    std::string output;
    bool truncated = false;
    std::chrono::steady_clock::time_point deadline;
    bool killed = false;
    int group_slot = -1;  // in the registry of groups a tool ending at once kills
    std::vector<Descendant> descendants;
  };

  // What one look at the running hooks found, reported once mutex_ is free.
  struct Swept {
    std::vector<std::pair<Running, int>> finished;  // with their wait status
    std::vector<std::string> leftovers;             // processes killed after their hook ended
    std::vector<std::pair<Waiting, std::string>> failed;
  };

  void Report(HookReport level, const std::vector<std::string>& lines);
  void Monitor();
  // With mutex_ held: reaps, kills at the limit, starts those waiting.
  void Sweep(Swept& swept);
  // Starts waiting hooks while there is room; with mutex_ held, reporting
  // through `failed` what could not start.
  void StartWaiting(std::vector<std::pair<Waiting, std::string>>& failed);
  void Start(const Waiting& hook);
  void Finish(const Running& hook, int status);
  void TrackDescendants();
  void ReadStandardError(Running& hook);
  void KillAll(Running& hook);

  std::vector<std::vector<std::string>> hooks_;
  std::chrono::milliseconds timeout_;
  int max_running_;
  ReportSink report_;
  std::mutex report_mutex_;

  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<Running> running_;
  std::deque<Waiting> waiting_;
  // Sweeps whose reports are not out yet: WaitAll waits for them too.
  int reporting_ = 0;
  bool stopping_ = false;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread monitor_;
};

}  // namespace quarn_app
