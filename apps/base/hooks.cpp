// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/hooks.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "apps/base/errors.h"
#include "apps/base/signals.h"

extern char** environ;

namespace quarn_app {

namespace {

// Enough of a hook's standard error to say what went wrong.
constexpr size_t kKeptOutputBytes = 4096;
// How often a running hook is checked for its end.
constexpr std::chrono::milliseconds kReapInterval{50};
constexpr std::chrono::milliseconds kKilledReapInterval{5};
// Dispositions the tool changes for itself that a hook must not inherit.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD};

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
        throw InputError(option + ": \"" + command + "\": the quote ' at " + std::to_string(i + 1) +
                         " is not closed");
      }
      word.append(command, i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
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
  if (in_word) words.push_back(word);
  if (words.empty()) throw InputError(option + ": no program given");
  return words;
}

std::vector<std::string> ExpandHookWords(const std::vector<std::string>& words,
                                         const HookPicture& picture) {
  std::vector<std::string> expanded = words;
  for (std::string& word : expanded) {
    // One pass per placeholder; a value is never searched again, so a path
    // that contains "{peer}" stays as it is.
    std::string result;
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

std::map<std::string, std::string> HookEnvironment(const HookPicture& picture) {
  return {{"QUARN_PICTURE", picture.path.string()},
          {"QUARN_PEER", picture.peer},
          {"QUARN_WIDTH", std::to_string(picture.width)},
          {"QUARN_ROWS", std::to_string(picture.rows)},
          {"QUARN_STATE", picture.state},
          {"QUARN_TIME", picture.time}};
}

HookRunner::HookRunner(std::vector<std::vector<std::string>> hooks,
                       std::chrono::milliseconds timeout, ReportSink report)
    : hooks_(std::move(hooks)), timeout_(timeout), report_(std::move(report)) {
  for (const std::vector<std::string>& words : hooks_) {
    if (words.empty() || words.front().empty()) throw InputError("--on-picture: no program given");
  }
  if (hooks_.empty()) return;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw Failure(std::string("cannot prepare the hooks: ") + std::strerror(errno));
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  monitor_ = std::thread([this] { Monitor(); });
}

HookRunner::~HookRunner() {
  if (!monitor_.joinable()) return;
  WaitAll();
  {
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
  std::lock_guard lock(report_mutex_);
  try {
    report_(level, lines);
  } catch (...) {
    // A report that cannot be written must not stop the hooks.
  }
}

void HookRunner::Run(const HookPicture& picture) {
  for (const std::vector<std::string>& words : hooks_) {
    try {
      Start(ExpandHookWords(words, picture), picture);
    } catch (const std::exception& e) {
      Report(HookReport::kWarning,
             {"hook " + words.front() + " for " + picture.path.string() + ": " + e.what()});
    }
  }
}

void HookRunner::Start(const std::vector<std::string>& words, const HookPicture& picture) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);

  const std::map<std::string, std::string> ours = HookEnvironment(picture);
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    if (!ours.contains(std::string(variable.substr(0, variable.find('='))))) {
      environment.emplace_back(variable);
    }
  }
  for (const auto& [name, value] : ours) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) throw Failure(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : kDefaultSignals) sigaddset(&defaults, signal_number);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &no_mask);
  // Its own process group, so that a hook killed at its limit takes its children along.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int error =
      posix_spawnp(&pid, argv.front(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  if (error != 0) {
    ::close(output[0]);
    throw Failure(std::string("cannot start: ") + std::strerror(error) + " (the picture is saved)");
  }
  const int group_slot = RegisterChildProcessGroup(pid);
  ::fcntl(output[0], F_SETFL, O_NONBLOCK);
  {
    std::lock_guard lock(mutex_);
    running_.push_back({pid,
                        output[0],
                        words.front(),
                        picture.path.string(),
                        {},
                        false,
                        std::chrono::steady_clock::now() + timeout_,
                        false,
                        group_slot});
  }
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_write_, &byte, 1);
}

void HookRunner::WaitAll() {
  if (!monitor_.joinable()) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_.empty(); });
}

void HookRunner::Monitor() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout_ms = -1;
    fds.assign(1, {wake_read_, POLLIN, 0});
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && running_.empty()) return;
      const auto now = std::chrono::steady_clock::now();
      for (const Running& hook : running_) {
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
    while (::read(wake_read_, drain, sizeof drain) > 0) {
    }

    std::vector<std::pair<Running, int>> finished;
    {
      std::lock_guard lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto hook = running_.begin(); hook != running_.end();) {
        char buffer[1024];
        while (hook->stderr_fd >= 0) {
          const ssize_t count = ::read(hook->stderr_fd, buffer, sizeof buffer);
          if (count > 0) {
            const size_t room = kKeptOutputBytes - hook->output.size();
            const size_t kept = std::min(room, static_cast<size_t>(count));
            hook->output.append(buffer, kept);
            if (kept < static_cast<size_t>(count)) hook->truncated = true;
            continue;
          }
          if (count == 0 || errno != EINTR) {
            if (count == 0) {
              ::close(hook->stderr_fd);
              hook->stderr_fd = -1;
            }
            break;
          }
        }
        int status = 0;
        if (::waitpid(hook->pid, &status, WNOHANG) == hook->pid) {
          // A child of the hook may still hold its standard error open.
          if (hook->stderr_fd >= 0) ::close(hook->stderr_fd);
          ForgetChildProcessGroup(hook->group_slot);
          finished.emplace_back(std::move(*hook), status);
          hook = running_.erase(hook);
          continue;
        }
        if (!hook->killed && now >= hook->deadline) {
          ::kill(-hook->pid, SIGKILL);
          hook->killed = true;
        }
        ++hook;
      }
    }
    for (const auto& [hook, status] : finished) Finish(hook, status);
    if (!finished.empty()) {
      std::lock_guard lock(mutex_);
      if (running_.empty()) idle_.notify_all();
    }
  }
}

void HookRunner::Finish(const Running& hook, int status) {
  const std::string subject = "hook " + hook.name + " for " + hook.picture;
  std::vector<std::string> lines;
  HookReport level = HookReport::kWarning;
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
