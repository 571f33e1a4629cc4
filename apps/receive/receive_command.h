// SPDX-License-Identifier: GPL-3.0-or-later
// The receive command, callable without the command line: options in,
// exit code out (InputError and Failure carry the rest to the caller).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "apps/base/hooks.h"
#include "apps/base/reporter.h"
#include "apps/base/view_mode.h"
#include "apps/receive/receive_session.h"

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
  bool fresh = false;          // remove the spool file before QUARN starts
  bool wait = false;           // wait for the drive's lock instead of refusing
  bool quiet = false;          // for the Reporter: warnings and errors only
  bool trace_machine = false;  // with trace: the machine's own record inside each call
  // Programs run after each saved picture, each a program and its arguments.
  std::vector<std::vector<std::string>> hooks;
  std::chrono::milliseconds hook_timeout = kDefaultHookTimeout;
  int max_hooks = kDefaultMaxHooks;       // running at once; the others wait
  int max_rows = kDefaultMaxPictureRows;  // a picture's later row lines are dropped
  // False when no own call sign was given or configured: the receive warns
  // that the acknowledgement says QJ.
  bool own_given = true;
  // The time given to every picture; unset: the clock's at its end.
  std::optional<std::chrono::sys_seconds> picture_time;
  // Said once the receive starts (a relative XDG directory ignored, say).
  std::vector<std::string> settings_warnings;
  ViewMode view = ViewMode::kOff;  // the live view; the caller opens it (ReceiveControl)
};

// How a running receive learns that it is to stop, and a hook for what watches
// the session (a live view).
struct ReceiveControl {
  // Whether the input is to end now (a signal came); asked after each read and
  // whenever `wake_fd` becomes readable.
  std::function<bool()> stopped = [] { return false; };
  // What stopped it, for the "link closed" line ("SIGTERM"); empty: not known.
  std::function<std::string()> stop_reason;
  int wake_fd = -1;
  // Called once the session exists, before its first start call. The session's
  // own sinks (OnSend, OnPicture, OnCall) are the receive's: use after_call.
  std::function<void(ReceiveSession&)> attach;
  // Called after every start call and line call, once the receive has reported
  // what it did. One that throws is warned of and not called again.
  std::function<void(const ReceiveSession&)> after_call;
  // While the input is silent: how long to wait for it before on_idle is
  // called (negative: for ever), asked before each wait.
  std::function<int()> idle_timeout_ms;
  std::function<void()> on_idle;
  // Called once the input has ended, before the end-of-session outputs.
  std::function<void()> input_ended;
  // Called before each text QUARN sends is written to standard output (a view
  // on the same terminal makes way for it); must not throw.
  std::function<void()> before_send;
  // Where the session comes from: kept sessions, put back as they were made
  // (the drive must hold what it held when each was made); nullptr: one made
  // for this receive.
  SessionPool* sessions = nullptr;
};

// $XDG_STATE_HOME/quarn/drive, else $HOME/.local/state/quarn/drive. Only an
// absolute XDG_STATE_HOME counts (a relative one is ignored, with a warning); a
// HOME that is not absolute is refused (InputError), as is a missing one.
std::filesystem::path DefaultDrive(Reporter& reporter);

// The most characters of the peer's name for which the acknowledgement keeps
// its CR LF; no limit (SIZE_MAX) when the name gives the "OM" form.
size_t PeerNameLimit(const qj::StationFields& stations);

// Returns the exit code: 0, 1 when an output, the input or standard output
// failed (each failure reported), or 128 + the signal that interrupted it.
// InputError (exit code 2) is left to the caller; nothing is made before it.
int RunReceive(const ReceiveCommand& command, int stdin_fd, int stdout_fd, Reporter& reporter,
               const ReceiveControl& control = {});

}  // namespace quarn_app
