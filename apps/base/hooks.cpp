// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "apps/base/errors.h"
#include "apps/base/signals.h"

// Turns hook commands into argument vectors, spawns them for each picture and follows every
// process tree to its end. Run queues the expanded commands and starts what fits; a monitor thread
// then polls the hooks' standard error, reaps them, kills at the deadline and fills freed places
// from the queue. The running and waiting lists are shared under mutex_, while reports go out only
// after it is released. A process-wide set of claimed ids, with its own mutex taken inside mutex_,
// tells known children from newly adopted ones.
extern char** environ;

namespace quarn_app {

namespace {

// Enough of a hook's standard error to say what went wrong.
constexpr size_t kKeptOutputBytes = 4096;
// How often a running hook is checked for its end.
constexpr std::chrono::milliseconds kReapInterval{50};
// Replaces kReapInterval once a hook is killed, as its deadline has passed and would otherwise
// give a wait of 0.
constexpr std::chrono::milliseconds kKilledReapInterval{5};
// Dispositions the tool changes for itself that a hook must not inherit.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

// Every process a runner of this process started or found in a hook's tree:
// a child of the tool that is not among them was adopted from a hook's tree.
// Process-wide, as children are.
std::mutex claimed_mutex;
std::set<pid_t> claimed_pids;

void Claim(pid_t pid) {
  std::lock_guard lock(claimed_mutex);
  claimed_pids.insert(pid);
}

// Due as soon as a process is gone: the kernel may give its id to a new process, which the scan
// for adopted children would skip if the id were still claimed.
void Unclaim(pid_t pid) {
  std::lock_guard lock(claimed_mutex);
  claimed_pids.erase(pid);
}

// The children of every thread of a process, from /proc.
std::vector<pid_t> ChildrenOf(const std::string& process) {
  std::vector<pid_t> children;
  // The kernel lists a child under the thread that created it, so one thread's list is not enough.
  // `process` is an id in digits or "self"; a process that has ended gives an empty list.
  const std::string tasks = "/proc/" + process + "/task";
  DIR* directory = ::opendir(tasks.c_str());
  if (directory == nullptr) return children;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/children");
    // The file holds ids separated by blanks; extraction fails at its end, which ends the loop.
    for (pid_t child = 0; in >> child;) children.push_back(child);
  }
  ::closedir(directory);
  return children;
}

// The three fields that follow the command name in /proc/PID/stat. State 'Z' is a process that has
// ended but has not been reaped.
struct ProcessStatus {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Empty when the process is gone.
std::optional<ProcessStatus> StatusOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name stands in parentheses and may hold any byte, ')' too.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Parsing starts after the last ')': "812 (a) b) S 640 812" gives state S, parent 640 and group
  // 812.
  std::istringstream fields(line.substr(close + 1));
  ProcessStatus status;
  if (!(fields >> status.state >> status.parent >> status.group)) return std::nullopt;
  return status;
}

std::string Processes(size_t count) {
  return std::to_string(count) + (count == 1 ? " process" : " processes");
}

// Whole seconds print without a fraction, others with three significant digits: 60000 ms is "60
// s", 1500 ms is "1.5 s" and 12345 ms is "12.3 s".
std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  if (duration.count() % 1000 == 0) {
    std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(duration.count() / 1000));
  } else {
    std::snprintf(text, sizeof text, "%.3g s", static_cast<double>(duration.count()) / 1000.0);
  }
  return text;
}

}  // namespace

std::vector<std::string> SplitCommandWords(const std::string& command, const std::string& option) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty, so that '' or "" still yields an empty argument. Quoted
  // and bare parts that touch join into one word: x'y z' is the single word "xy z".
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t end = command.find('\'', i + 1);
      if (end == std::string::npos) {
        // Positions in the messages count from 1: in run 'a the quote has index 4 and is reported
        // at 5.
        throw InputError(option + ": \"" + command + "\": the quote ' at " + std::to_string(i + 1) +
                         " is not closed");
      }
      word.append(command, i + 1, end - i - 1);
      // Left on the closing quote; the loop's own step moves past it.
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        // Only an escaped quote or backslash loses its backslash here; before any other character
        // the backslash is kept as text.
        if (command[j] == '\\' && j + 1 < command.size() &&
            (command[j + 1] == '"' || command[j + 1] == '\\')) {
          ++j;
        }
        word += command[j];
      }
      if (j == command.size()) {
        throw InputError(option + ": \"" + command + "\": the quote \" at " +
                         std::to_string(i + 1) + " is not closed");
      }
      i = j;
    } else if (c == '\\') {
      if (i + 1 == command.size()) {
        throw InputError(option + ": \"" + command + "\": ends in a backslash");
      }
      word += command[++i];
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to push it.
  if (in_word) words.push_back(word);
  if (words.empty()) throw InputError(option + ": no program given");
  return words;
}

std::vector<std::string> ExpandHookWords(const std::vector<std::string>& words,
                                         const HookPicture& picture) {
  // Words were split before this, so a value with blanks in it stays inside its one argument.
  std::vector<std::string> expanded = words;
  for (std::string& word : expanded) {
    // One pass per placeholder; a value is never searched again, so a path
    // that contains "{peer}" stays as it is.
    std::string result;
    // With width 320 and rows 256, "{width}x{rows}" matches at 0 and moves to 7, copies the x,
    // matches again at 8 and ends at 14 with "320x256". An unknown "{foo}" matches nothing and is
    // copied character by character.
    for (size_t i = 0; i < word.size();) {
      bool replaced = false;
      for (const auto& [name, value] :
           {std::pair<std::string, std::string>{"{path}", picture.path.string()},
            {"{peer}", picture.peer},
            {"{width}", std::to_string(picture.width)},
            {"{rows}", std::to_string(picture.rows)},
            {"{state}", picture.state},
            {"{time}", picture.time}}) {
        if (word.compare(i, name.size(), name) == 0) {
          result += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) result += word[i++];
    }
    word = std::move(result);
  }
  return expanded;
}

// Start also looks up these keys to drop inherited variables of the same name.
std::map<std::string, std::string> HookEnvironment(const HookPicture& picture) {
  return {{"QUARN_PICTURE", picture.path.string()},
          {"QUARN_PEER", picture.peer},
          {"QUARN_WIDTH", std::to_string(picture.width)},
          {"QUARN_ROWS", std::to_string(picture.rows)},
          {"QUARN_STATE", picture.state},
          {"QUARN_TIME", picture.time}};
}

HookRunner::HookRunner(std::vector<std::vector<std::string>> hooks,
                       std::chrono::milliseconds timeout, ReportSink report, int max_running)
    : hooks_(std::move(hooks)),
      timeout_(timeout),
      max_running_(max_running),
      report_(std::move(report)) {
  // The checks come before any pipe or thread exists, so a refused setting leaves nothing to undo.
  // The limits are checked even when there are no hooks.
  for (const std::vector<std::string>& words : hooks_) {
    if (words.empty() || words.front().empty()) throw InputError("--on-picture: no program given");
  }
  if (timeout_.count() <= 0) throw InputError("--hook-timeout: must be more than 0 seconds");
  if (max_running_ < 1 || max_running_ > kMaxHooksLimit) {
    throw InputError("--max-hooks: must be 1 to " + std::to_string(kMaxHooksLimit));
  }
  // Without hooks there is no pipe and no thread; Run, WaitAll and the destructor each test for
  // this and return at once.
  if (hooks_.empty()) return;
  // A process a hook leaves behind comes to the tool rather than to init, so
  // that it is still found and killed at the limit, setsid or not.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Failure(std::string("cannot prepare the hooks: ") + std::strerror(errno));
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  // Started last, since the thread uses the wake pipe and the settings from its first turn.
  monitor_ = std::thread([this] { Monitor(); });
}

HookRunner::~HookRunner() {
  if (!monitor_.joinable()) return;
  WaitAll();
  {
    // Set only after WaitAll, and under mutex_ because the monitor reads it there. The byte
    // written next is needed: with no hook running the monitor polls without a time limit and
    // would never see the flag.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
  monitor_.join();
  ::close(wake_read_);
  ::close(wake_write_);
}

void HookRunner::Report(HookReport level, const std::vector<std::string>& lines) {
  // A mutex of its own keeps Run's caller and the monitor from reporting at once, without holding
  // up the lists under mutex_.
  std::lock_guard lock(report_mutex_);
  try {
    report_(level, lines);
  } catch (...) {
    // A report that cannot be written must not stop the hooks.
  }
}

void HookRunner::Run(const HookPicture& picture) {
  if (hooks_.empty()) return;
  // Failures are gathered here and reported at the end, when mutex_ is no longer held, so that a
  // slow sink does not stall the monitor.
  std::vector<std::pair<Waiting, std::string>> failed;
  for (const std::vector<std::string>& words : hooks_) {
    try {
      std::lock_guard lock(mutex_);
      // Hooks already running do not count: with 256 waiting, the next is refused however many
      // run.
      if (waiting_.size() >= kMaxWaitingHooks) {
        failed.push_back({{words, picture},
                          "not run: " + std::to_string(kMaxWaitingHooks) +
                              " hooks are waiting already (--max-hooks " +
                              std::to_string(max_running_) + " run at once)"});
        continue;
      }
      waiting_.push_back({ExpandHookWords(words, picture), picture});
    } catch (const std::exception& e) {
      failed.push_back({{words, picture}, e.what()});
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Takes from the front of the queue, so hooks left from earlier pictures start before these.
    StartWaiting(failed);
  }
  for (const auto& [hook, why] : failed) {
    Report(HookReport::kWarning,
           {"hook " + hook.words.front() + " for " + hook.picture.path.string() + ": " + why});
  }
}

void HookRunner::StartWaiting(std::vector<std::pair<Waiting, std::string>>& failed) {
  // A hook that fails to start takes no place, so the loop goes on to the next one: with 3 of 4
  // places taken and 2 waiting, the second still starts if the first fails.
  while (!waiting_.empty() && running_.size() < static_cast<size_t>(max_running_)) {
    Waiting hook = std::move(waiting_.front());
    waiting_.pop_front();
    try {
      Start(hook);
    } catch (const std::exception& e) {
      failed.emplace_back(std::move(hook), e.what());
    }
  }
}

// Runs with mutex_ held, from Run's caller or from the monitor. What it throws becomes an entry in
// StartWaiting's `failed`, and the hook is not tried again.
void HookRunner::Start(const Waiting& hook) {
  const std::vector<std::string>& words = hook.words;
  const HookPicture& picture = hook.picture;
  std::vector<char*> argv;
  // The pointers lead into hook.words, which must stay unchanged until the spawn returns.
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  const std::map<std::string, std::string> ours = HookEnvironment(picture);
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Dropping the inherited entry first leaves each of these names in the environment once. An
    // entry without '=' is compared whole.
    if (!ours.contains(std::string(variable.substr(0, variable.find('='))))) {
      environment.emplace_back(variable);
    }
  }
  for (const auto& [name, value] : ours) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Taken only when the vector is complete, because growing it moves the strings and would leave
  // earlier pointers dangling.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw Failure(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  // File actions run in the order they were added, so this must follow the dup2: it closes the
  // pipe's original descriptor along with all others above standard error.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);
  // Empty, so the hook starts with no signal blocked, whatever the calling thread blocks.
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // Its own process group, so that a hook killed at its limit takes its children along.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int error = 0;
  {
    // Claimed before any runner can see it among the tool's children.
    std::lock_guard claim(claimed_mutex);
    // The result is the error number itself, not -1 with errno set.
    error = posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
    if (error == 0) claimed_pids.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  if (error != 0) {
    ::close(output[0]);
    throw Failure(std::string("cannot start: ") + std::strerror(error) + " (the picture is saved)");
  }
  // The slot stays with the entry until Sweep gives it back, once the hook and all its known
  // descendants are gone.
  const int group_slot = RegisterChildProcessGroup(pid);
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  // The values follow the order of Running's fields. The deadline counts from here, so time spent
  // waiting in the queue does not shorten a hook's limit.
  running_.push_back({pid,
                      output[0],
                      words.front(),
                      picture.path.string(),
                      {},
                      false,
                      std::chrono::steady_clock::now() + timeout_,
                      false,
                      group_slot,
                      {}});
  const char byte = 0;
  // Makes the monitor rebuild its poll set with the new descriptor and deadline. If the pipe is
  // full the write fails harmlessly, as the bytes already in it wake the monitor.
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
}

void HookRunner::WaitAll() {
  if (!monitor_.joinable()) return;
  std::unique_lock lock(mutex_);
  // reporting_ covers the moment when a hook has left running_ but its report is not yet
  // delivered.
  idle_.wait(lock, [this] { return running_.empty() && waiting_.empty() && reporting_ == 0; });
}

// Needs mutex_ held and at least one entry in running_, since an adopted process goes to the front
// one. Sweep calls it before it erases entries for that reason.
void HookRunner::TrackDescendants() {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  for (Running& hook : running_) {
    std::vector<pid_t> roots;
    if (hook.pid != 0) roots.push_back(hook.pid);
    for (const Descendant& known : hook.descendants) roots.push_back(known.pid);
    std::vector<Descendant> found;
    // Keeps a process from being queued twice, as a known descendant is usually also listed among
    // its parent's children.
    std::set<pid_t> seen(roots.begin(), roots.end());
    // Breadth first from the hook and from what was found before, whose
    // parents may have ended since.
    for (size_t i = 0; i < roots.size(); ++i) {
      // Copied, and the loop goes by index, because adding to `roots` may move its storage.
      const pid_t pid = roots[i];
      // The hook itself is neither checked nor reaped here; its exit status is left for Sweep to
      // collect.
      if (pid != hook.pid) {
        const std::optional<ProcessStatus> status = StatusOf(pid);
        if (!status) {
          Unclaim(pid);
          continue;
        }
        if (status->state == 'Z') {
          // An ended process the tool adopted is the tool's to reap.
          if (status->parent == self) ::waitpid(pid, nullptr, WNOHANG);
          Unclaim(pid);
          continue;
        }
        // Group 0 marks a process in the tool's own group, which KillAll then kills by its id
        // alone.
        found.push_back({pid, status->group == own_group ? 0 : status->group});
      }
      for (const pid_t child : ChildrenOf(std::to_string(pid))) {
        if (seen.insert(child).second) {
          Claim(child);
          roots.push_back(child);
        }
      }
    }
    // Replaces the old list, so descendants that have ended drop out and an empty list means that
    // none is left.
    hook.descendants = std::move(found);
  }
  // One whose parent ended before it was seen: the oldest hook takes it. A
  // child the tool started itself stays in the tool's group; a hook's never is.
  std::lock_guard claim(claimed_mutex);
  for (const pid_t child : ChildrenOf("self")) {
    if (claimed_pids.contains(child)) continue;
    const std::optional<ProcessStatus> status = StatusOf(child);
    if (!status || status->group == own_group) continue;
    // Inserted directly: the mutex is already held, and Claim would lock it a second time.
    claimed_pids.insert(child);
    running_.front().descendants.push_back({child, status->group == own_group ? 0 : status->group});
  }
}

void HookRunner::KillAll(Running& hook) {
  const pid_t own_group = ::getpgrp();
  // The hook leads its own group, so its id names the group too. The test for 0 is vital: kill
  // with 0 would signal the tool's own group.
  if (hook.pid != 0) ::kill(-hook.pid, SIGKILL);
  for (const Descendant& process : hook.descendants) {
    ::kill(process.pid, SIGKILL);
    // Never the tool's own group, which a descendant may have joined.
    if (process.group > 0 && process.group != own_group) ::kill(-process.group, SIGKILL);
  }
  // Stops Sweep from killing again, shortens the monitor's wait and makes Finish report the kill
  // instead of the exit status.
  hook.killed = true;
}

void HookRunner::Monitor() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout_ms = -1;
    // Rebuilt on every turn, with the wake pipe first. A timeout still at -1, when nothing runs,
    // lets poll wait until a byte arrives.
    fds.assign(1, {wake_read_, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && running_.empty() && waiting_.empty()) return;
      const auto now = std::chrono::steady_clock::now();
      for (const Running& hook : running_) {
        // The descriptor stays valid after mutex_ is released, as only this thread closes it.
        if (hook.stderr_fd >= 0) fds.push_back({hook.stderr_fd, POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(hook.deadline - now);
        // A killed hook is only waited for: no hurry, and no busy loop.
        const long long wait =
            hook.killed ? kKilledReapInterval.count()
                        : std::clamp<long long>(left.count() + 1, 0, kReapInterval.count());
        if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = static_cast<int>(wait);
      }
    }
    ::poll(fds.data(), fds.size(), timeout_ms);
    char drain[64];
    // Emptied, or the next poll would return at once. The pipe is non-blocking, so the read fails
    // and ends the loop when nothing is left.
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }

    Swept swept;
    {
      std::lock_guard lock(mutex_);
      Sweep(swept);
      // A hook just taken off running_ is not done until it is reported.
      ++reporting_;
    }
    // These work on copies in `swept`, so mutex_ is free while the sink runs.
    for (const auto& [hook, status] : swept.finished) Finish(hook, status);
    for (const std::string& line : swept.leftovers) Report(HookReport::kWarning, {line});
    for (const auto& [hook, why] : swept.failed) {
      Report(HookReport::kWarning,
             {"hook " + hook.words.front() + " for " + hook.picture.path.string() + ": " + why});
    }
    // Only once its reports are out: a waiter may deliver them next.
    std::lock_guard lock(mutex_);
    --reporting_;
    if (running_.empty() && waiting_.empty()) idle_.notify_all();
  }
}

void HookRunner::Sweep(Swept& swept) {
  // The walk comes before the reaping, while the children of a hook about to be reaped can still
  // be found through it.
  if (!running_.empty()) TrackDescendants();
  bool reaped = false;
  for (Running& hook : running_) {
    ReadStandardError(hook);
    int status = 0;
    if (hook.pid != 0 && ::waitpid(hook.pid, &status, WNOHANG) == hook.pid) {
      // A child of the hook may still hold its standard error open.
      if (hook.stderr_fd >= 0) ::close(hook.stderr_fd);
      hook.stderr_fd = -1;
      Unclaim(hook.pid);
      // Copied before pid is cleared. The entry itself stays in running_, and keeps its place,
      // until its descendants are gone too.
      swept.finished.emplace_back(hook, status);
      hook.pid = 0;
      reaped = true;
    }
  }
  // What a hook left as it ended came to the tool after the walk above.
  if (reaped) TrackDescendants();
  const auto now = std::chrono::steady_clock::now();
  for (auto hook = running_.begin(); hook != running_.end();) {
    if (hook->pid == 0 && hook->descendants.empty()) {
      ForgetChildProcessGroup(hook->group_slot);
      hook = running_.erase(hook);
      continue;
    }
    if (!hook->killed && now >= hook->deadline) {
      // Finish has already reported this hook, so the kill needs a line of its own; a hook that is
      // still running gets its report from Finish once it is reaped.
      if (hook->pid == 0) {
        swept.leftovers.push_back("hook " + hook->name + " for " + hook->picture + ": " +
                                  Processes(hook->descendants.size()) +
                                  " it started still running after " + Seconds(timeout_) +
                                  "; killed");
      }
      KillAll(*hook);
    }
    ++hook;
  }
  // Last, so that places freed by the erasures above are filled in the same sweep.
  StartWaiting(swept.failed);
}

void HookRunner::ReadStandardError(Running& hook) {
  char buffer[1024];
  while (hook.stderr_fd >= 0) {
    const ssize_t count = ::read(hook.stderr_fd, buffer, sizeof buffer);
    if (count > 0) {
      // With 4000 bytes kept and 200 read, room is 96 and the other 104 are dropped. Reading goes
      // on when room is 0, so that a talkative hook does not block on a full pipe.
      const size_t room = kKeptOutputBytes - hook.output.size();
      const size_t kept = std::min(room, static_cast<size_t>(count));
      hook.output.append(buffer, kept);
      if (kept < static_cast<size_t>(count)) hook.truncated = true;
      continue;
    }
    // An empty pipe ends the loop and leaves the descriptor open for the next sweep; only end of
    // file closes it.
    if (count == 0 || errno != EINTR) {
      if (count == 0) {
        ::close(hook.stderr_fd);
        hook.stderr_fd = -1;
      }
      break;
    }
  }
}

void HookRunner::Finish(const Running& hook, int status) {
  const std::string subject = "hook " + hook.name + " for " + hook.picture;
  std::vector<std::string> lines;
  HookReport level = HookReport::kWarning;
  // Tested first, since a killed hook's wait status would otherwise be reported as a plain signal.
  if (hook.killed) {
    lines.push_back(subject + ": still running after " + Seconds(timeout_) + "; killed");
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    lines.push_back(subject + ": exit status 0");
    level = HookReport::kEvent;
  } else if (WIFEXITED(status)) {
    lines.push_back(subject + ": exit status " + std::to_string(WEXITSTATUS(status)));
  } else {
    const int signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    lines.push_back(subject + ": ended by signal " + std::to_string(signal_number) + " (" +
                    strsignal(signal_number) + ")");
  }
  size_t start = 0;
  // A newline at the very end adds no empty line, but blank lines inside are kept: "a\n\nb\n"
  // gives "a", "" and "b".
  while (start < hook.output.size()) {
    size_t end = hook.output.find('\n', start);
    if (end == std::string::npos) end = hook.output.size();
    lines.push_back("hook " + hook.name + ": " + hook.output.substr(start, end - start));
    start = end + 1;
  }
  if (hook.truncated) {
    lines.push_back("hook " + hook.name + ": (standard error cut after " +
                    std::to_string(kKeptOutputBytes) + " bytes)");
  }
  Report(level, lines);
}

}  // namespace quarn_app
