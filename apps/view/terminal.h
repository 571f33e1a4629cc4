// SPDX-License-Identifier: GPL-3.0-or-later
// The terminal on standard error as the live view needs it: what it can draw
// (asked with escape sequences, read back in raw mode), its size, and a way to
// leave it clean from a signal handler.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace quarn_app {

struct TerminalAnswers {
  bool answered = false;  // the primary device attributes came back
  bool sixels = false;    // attribute 4 among them
  bool kitty = false;     // the graphics query was answered OK
};

// Reads the replies to the graphics query and the primary device attributes
// request out of whatever the terminal sent back; other bytes are skipped.
TerminalAnswers ParseTerminalAnswers(std::string_view bytes);

// The two queries, the graphics one first, so that the device attributes'
// reply (which every terminal sends) marks the end of the answers.
inline constexpr std::string_view kTerminalQueries =
    "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[c";

// Asks the terminal open on `fd` (readable and writable) and waits up to
// `timeout` for the answers, with echo and line editing off meanwhile; the
// terminal's modes are restored before it returns. answered is false when the
// time ran out or the terminal could not be asked.
TerminalAnswers QueryTerminal(int fd, std::chrono::milliseconds timeout);

struct TerminalSize {
  int columns = 0;
  int rows = 0;
  int cell_width_px = 0;  // 0 when the terminal does not say
  int cell_height_px = 0;
};

std::optional<TerminalSize> GetTerminalSize(int fd);

// A descriptor of the same terminal as `fd` open for reading and writing, found
// by its name, or -1. The caller closes it.
int OpenTerminalForAnswers(int fd);

// True when `a` and `b` are both the same terminal device.
bool SameTerminal(int a, int b);

// The bytes that show the cursor and reset the attributes, written to `fd` by
// RestoreTerminalAfterSignal while armed; set before drawing and cleared after
// a clean close.
void ArmTerminalRestore(int fd);
void DisarmTerminalRestore();
// Async-signal-safe: restores the terminal modes a query changed and, when
// armed, writes the restoring bytes. For a signal that ends the tool at once.
void RestoreTerminalAfterSignal();

}  // namespace quarn_app
