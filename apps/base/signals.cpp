// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quarn_app {

namespace {

constexpr int kTemporarySlots = 16;

// `used` publishes `path`: the name is written first and the flag set after it, so a signal
// handler that finds the flag set reads a complete name.
struct TemporarySlot {
  std::atomic<bool> used{false};
  char path[PATH_MAX];
};

// Constant-initialised: a constructor run at start-up would write (and so make)
// all of the table's pages.
constinit TemporarySlot temporary_files[kTemporarySlots]{};

constexpr int kChildGroupSlots = 64;
// 0: a free slot; else the id of a group to kill.
std::atomic<pid_t> child_groups[kChildGroupSlots];
std::atomic<int> stop_signal{0};
std::atomic<int> interrupt_signal{0};
std::atomic<long long> interrupt_nanoseconds{0};
int wake_pipe[2] = {-1, -1};

long long MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

std::atomic<void (*)()> immediate_end_hook{nullptr};

// This runs inside a signal handler, so whatever is added here must be async-signal-safe: no
// allocation, no locks, no stdio. The final _exit is reached only if raising the signal did not
// end the process.
[[noreturn]] void EndAtOnce(int signal_number) {
  if (void (*hook)() = immediate_end_hook.load(); hook != nullptr) hook();
  for (TemporarySlot& slot : temporary_files) {
    if (slot.used.load()) ::unlink(slot.path);
  }
  for (std::atomic<pid_t>& group : child_groups) {
    // A negative id addresses the whole process group. The test for a positive id skips free
    // slots, whose 0 would make kill signal the tool's own group.
    if (const pid_t id = group.load(); id > 0) ::kill(-id, SIGKILL);
  }
  // Ended by the signal itself, as the shell expects: its default action, with
  // the signal no longer blocked by this handler.
  ::signal(signal_number, SIG_DFL);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal_number);
  ::_exit(ExitCodeForSignal(signal_number));
}

void OnSignal(int signal_number) {
  // The handler may interrupt code between a failed call and its look at errno, so the value is
  // put back at the end.
  const int saved_errno = errno;
  if (signal_number == SIGQUIT) EndAtOnce(signal_number);
  int none = 0;
  // The exchange succeeds only while the flag is 0, so the first signal is kept and later ones do
  // not replace it.
  stop_signal.compare_exchange_strong(none, signal_number);
  if (signal_number == SIGINT || signal_number == SIGTERM) {
    int first = 0;
    // On failure the exchange puts the earlier signal into `first`, which the repeat test below
    // relies on. The time is stored for the first signal only, so repeats do not extend the grace
    // period.
    if (interrupt_signal.compare_exchange_strong(first, signal_number)) {
      interrupt_nanoseconds.store(MonotonicNanoseconds());
    } else {
      const long long since = MonotonicNanoseconds() - interrupt_nanoseconds.load();
      // After a SIGINT, another one 0.5 seconds later is ignored and one 3 seconds later ends the
      // tool. A SIGTERM ends it even after 0.5 seconds, because it is a different signal.
      const bool grace =
          first == signal_number && since < std::chrono::nanoseconds(kRepeatGrace).count();
      if (!grace) EndAtOnce(signal_number);
    }
  }
  if (wake_pipe[1] >= 0) {
    const char byte = 1;
    // The pipe does not block, so the handler cannot hang on a full one; a byte lost then does no
    // harm, since the pipe is readable already.
    [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

void InstallSignalHandlers() {
  static const bool installed = [] {
    // The pipe must exist before the handlers, which write to it. If it cannot be made, the
    // handlers still set the flags.
    if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
      // With all four signals masked, the handler is not interrupted by another of them on the
      // same thread.
      sigaddset(&action.sa_mask, signal_number);
    }
    // No SA_RESTART: a blocked system call returns, and the loop looks at the flags.
    for (const int signal_number : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
      sigaction(signal_number, &action, nullptr);
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)installed;
}

void SetImmediateEndHook(void (*hook)()) noexcept { immediate_end_hook.store(hook); }

int StopSignal() { return stop_signal.load(); }
int InterruptSignal() { return interrupt_signal.load(); }
int StopWakeFd() { return wake_pipe[0]; }

int RegisterTemporaryFile(const char* path) noexcept {
  if (std::strlen(path) >= PATH_MAX) return -1;
  for (int i = 0; i < kTemporarySlots; ++i) {
    TemporarySlot& slot = temporary_files[i];
    if (slot.used.load()) continue;
    // The name is copied while the slot is still marked free, so the handler ignores it until the
    // exchange below.
    std::strcpy(slot.path, path);
    bool expected = false;
    // Main-line code alone registers, so the slot is still free.
    if (slot.used.compare_exchange_strong(expected, true)) return i;
  }
  return -1;
}

int RegisterChildProcessGroup(pid_t group) noexcept {
  if (group <= 0) return -1;
  for (int i = 0; i < kChildGroupSlots; ++i) {
    // The exchange claims a free slot in one step, so two threads registering together cannot get
    // the same one.
    pid_t expected = 0;
    if (child_groups[i].compare_exchange_strong(expected, group)) return i;
  }
  return -1;
}

void ForgetChildProcessGroup(int slot) noexcept {
  // The range test lets callers hand back a -1 unchecked. Forget a slot only once: by a second
  // call it may belong to another group.
  if (slot >= 0 && slot < kChildGroupSlots) child_groups[slot].store(0);
}

void ForgetTemporaryFile(int slot) noexcept {
  if (slot >= 0 && slot < kTemporarySlots) temporary_files[slot].used.store(false);
}

}  // namespace quarn_app
