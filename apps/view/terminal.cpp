// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/view/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "apps/base/fd_io.h"

namespace quarn_app {

namespace {

// Finds out what a terminal can draw by writing escape queries to it, collecting the replies in
// non-canonical mode and parsing them, and also reads its size and opens a second descriptor for
// it. QueryTerminal and the arm and disarm calls share three file-level variables with the signal
// path, where a descriptor of -1 means there is nothing to undo. A query therefore publishes its
// saved modes before it changes the terminal and withdraws them after putting them back.
constexpr int kSixelAttribute = 4;
constexpr char kRestoreBytes[] = "\x1b[0m\x1b[?25h\r\n";

// What RestoreTerminalAfterSignal may touch: plain words and a termios copy,
// written before the flags that make them count.
termios saved_modes;
volatile std::sig_atomic_t modes_fd = -1;
volatile std::sig_atomic_t restore_fd = -1;

// The reply to the primary device attributes request: ESC [ ? n ; n ... c.
bool ParseDeviceAttributes(std::string_view bytes, TerminalAnswers& answers) {
  // Each ESC [ ? is tried in turn, so another private sequence ahead of the reply does not hide
  // it. In ESC [?62;4c the 62 is passed over, the 4 sets sixels and the c ends the reply.
  for (size_t start = bytes.find("\x1b[?"); start != std::string_view::npos;
       start = bytes.find("\x1b[?", start + 1)) {
    size_t i = start + 3;
    bool sixels = false;
    int value = 0;
    bool digits = false;
    for (; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c >= '0' && c <= '9') {
        // Growth stops once the value is above 1000, so it peaks at 10009 and a long run of digits
        // cannot overflow the int.
        value = value > 1000 ? value : value * 10 + (c - '0');
        digits = true;
      } else if (c == ';' || c == 'c') {
        if (digits && value == kSixelAttribute) sixels = true;
        value = 0;
        digits = false;
        if (c == 'c') break;
      } else {
        break;
      }
    }
    // Running out of bytes before the c means a reply cut short; it does not count, and
    // QueryTerminal reads on.
    if (i < bytes.size() && bytes[i] == 'c') {
      answers.answered = true;
      answers.sixels = sixels;
      return true;
    }
  }
  return false;
}

// The reply to the graphics query: ESC _ G i=31 ; OK ESC \ (or an error text).
void ParseGraphicsReply(std::string_view bytes, TerminalAnswers& answers) {
  for (size_t start = bytes.find("\x1b_G"); start != std::string_view::npos;
       start = bytes.find("\x1b_G", start + 1)) {
    const size_t end = bytes.find("\x1b\\", start);
    // With no terminator after this start, no later start can have one either.
    if (end == std::string_view::npos) return;
    const std::string_view body = bytes.substr(start + 3, end - start - 3);
    const size_t semicolon = body.find(';');
    if (semicolon == std::string_view::npos) continue;
    // The text must be exactly OK, so an error text leaves kitty false.
    if (body.substr(0, semicolon).find("i=31") != std::string_view::npos &&
        body.substr(semicolon + 1) == "OK") {
      answers.kitty = true;
    }
  }
}

}  // namespace

TerminalAnswers ParseTerminalAnswers(std::string_view bytes) {
  TerminalAnswers answers;
  ParseDeviceAttributes(bytes, answers);
  ParseGraphicsReply(bytes, answers);
  return answers;
}

TerminalAnswers QueryTerminal(int fd, std::chrono::milliseconds timeout) {
  TerminalAnswers answers;
  // A process outside its controlling terminal's foreground group would be
  // stopped by the kernel for changing its modes or reading from it.
  if (const pid_t group = ::tcgetpgrp(fd); group >= 0 && group != ::getpgrp()) return answers;
  termios modes;
  if (::tcgetattr(fd, &modes) != 0) return answers;
  // The copy is complete before modes_fd makes it count, and both are set before the modes change.
  // A signal at any point here finds either nothing to restore or the right modes.
  saved_modes = modes;
  modes_fd = fd;
  termios quiet = modes;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // With both at zero a read returns at once with whatever is there; the waiting is left to poll,
  // which knows the deadline.
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    modes_fd = -1;
    return answers;
  }

  std::string replies;
  // A failed write skips the loop but still reaches the restore below.
  const bool asked = WriteAll(fd, kTerminalQueries) == 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (asked) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting = {fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // The time left is worked out again from the fixed deadline, so repeated signals cannot
    // stretch the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (waiting.revents & POLLIN) == 0) break;
    char buffer[256];
    const ssize_t count = ReadSome(fd, buffer, sizeof buffer);
    if (count <= 0) break;
    // A reply may be split over several reads, so everything received so far is parsed again each
    // time.
    replies.append(buffer, static_cast<size_t>(count));
    answers = ParseTerminalAnswers(replies);
    if (answers.answered) break;
  }

  ::tcsetattr(fd, TCSANOW, &saved_modes);
  // Cleared only after the restore; a signal in between merely sets the same modes twice.
  modes_fd = -1;
  return answers;
}

std::optional<TerminalSize> GetTerminalSize(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  TerminalSize result;
  result.columns = size.ws_col;
  result.rows = size.ws_row;
  // Guards the divisions. They round down: 1283 pixels over 160 columns give a cell width of 8,
  // and a terminal reporting 0 pixels gives 0.
  if (size.ws_col > 0 && size.ws_row > 0) {
    result.cell_width_px = size.ws_xpixel / size.ws_col;
    result.cell_height_px = size.ws_ypixel / size.ws_row;
  }
  return result;
}

int OpenTerminalForAnswers(int fd) {
  char name[PATH_MAX];
  if (::ttyname_r(fd, name, sizeof name) != 0) return -1;
  // O_NOCTTY keeps the open from making this the process's controlling terminal.
  const int opened = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (opened < 0) return -1;
  if (!SameTerminal(opened, fd)) {
    ::close(opened);
    return -1;
  }
  return opened;
}

bool SameTerminal(int a, int b) {
  if (!::isatty(a) || !::isatty(b)) return false;
  struct stat first, second;
  if (::fstat(a, &first) != 0 || ::fstat(b, &second) != 0) return false;
  // Compares the device numbers, not the paths or inodes, so two names for one device match.
  return first.st_rdev == second.st_rdev;
}

void ArmTerminalRestore(int fd) { restore_fd = fd; }
void DisarmTerminalRestore() { restore_fd = -1; }

void RestoreTerminalAfterSignal() {
  // A handler can run between a failed call and the interrupted code's look at errno, so the value
  // is put back at the end.
  const int saved_errno = errno;
  if (modes_fd >= 0) ::tcsetattr(modes_fd, TCSANOW, &saved_modes);
  if (restore_fd >= 0) {
    // The minus one leaves out the string's closing NUL.
    const ssize_t ignored = ::write(restore_fd, kRestoreBytes, sizeof kRestoreBytes - 1);
    static_cast<void>(ignored);
  }
  errno = saved_errno;
}

}  // namespace quarn_app
