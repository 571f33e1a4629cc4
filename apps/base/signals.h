// SPDX-License-Identifier: GPL-3.0-or-later
// How signals end the tool. SIGHUP is the link hanging up: the input ends as at
// end of file. SIGINT and SIGTERM end the input too; the outputs are still
// written and the exit code then tells the interruption apart (128 + the
// signal). The same signal again within kRepeatGrace of the first is ignored,
// since supervisors signal a child and then its whole process group; any later
// SIGINT or SIGTERM, and SIGQUIT at any time, end the tool at once, after the
// registered temporary files have been removed.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace quarn_app {

inline constexpr std::chrono::seconds kRepeatGrace{2};

// The exit code of a process that a signal ended, as shells report it.
constexpr int ExitCodeForSignal(int signal_number) { return 128 + signal_number; }

// Installs the handlers (once per process) and ignores SIGPIPE, so that a peer
// that stops reading shows as a failed write.
void InstallSignalHandlers();

// The first SIGHUP, SIGINT or SIGTERM received, or 0.
int StopSignal();
// The first SIGINT or SIGTERM received, or 0: what the exit code reports.
int InterruptSignal();
// Becomes readable once a stop signal has come (-1 before the handlers are in
// place): a blocked poll on it wakes without a race against the signal.
int StopWakeFd();

// Called, from the signal handler, when a signal ends the tool at once (a live
// view restores the terminal): it must be async-signal-safe.
void SetImmediateEndHook(void (*hook)()) noexcept;

// Process groups of the tool's children (the hooks) that a tool ending at once
// kills, so that none outlives it. Any thread may register and forget; a full
// table is no error: the group is then only ended the ordinary way.
int RegisterChildProcessGroup(pid_t group) noexcept;  // a slot, or -1
void ForgetChildProcessGroup(int slot) noexcept;

// Temporary files that a tool ending at once must not leave behind. A full
// table is no error: the file is then only removed the ordinary way.
int RegisterTemporaryFile(const char* path) noexcept;  // a slot, or -1
void ForgetTemporaryFile(int slot) noexcept;

}  // namespace quarn_app
