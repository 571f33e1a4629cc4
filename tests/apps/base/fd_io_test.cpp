// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/fd_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises WriteAll and ReadSome on real pipes and on the bad descriptor -1. WriteAll answers
// with 0 or an errno value, ReadSome with a count, 0 at the end, or -1 and errno. Pipe closes in
// its destructor whichever ends are not -1, so a test that closes an end itself must set that
// member to -1, or the same number would be closed twice.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

TEST(FdIoTest, WritesEveryByteThroughAPipeFarLargerThanItsBuffer) {
  Pipe pipe;
  ::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK);  // full many times over: waited for
  const std::string text(1 << 20, 'x');
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t count; (count = quarn_app::ReadSome(pipe.read_end, buffer, sizeof buffer)) > 0;) {
      received.append(buffer, static_cast<size_t>(count));
    }
  });
  EXPECT_EQ(quarn_app::WriteAll(pipe.write_end, text), 0);
  ::close(pipe.write_end);
  // Closing the write end is what lets ReadSome return 0 in the reader; with it still open, join
  // would not return.
  pipe.write_end = -1;
  reader.join();
  EXPECT_EQ(received, text);
}

TEST(FdIoTest, TellsWhyAWriteStopped) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    Pipe pipe;  // nobody reads: full, and waited for only so long
    ::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK);
    EXPECT_EQ(quarn_app::WriteAll(pipe.write_end, std::string(1 << 20, 'x'), 10), ETIMEDOUT);
  }
  {
    Pipe pipe;  // the reader is gone
    ::close(pipe.read_end);
    pipe.read_end = -1;
    EXPECT_EQ(quarn_app::WriteAll(pipe.write_end, std::string_view("eop\r")), EPIPE);
  }
  EXPECT_EQ(quarn_app::WriteAll(-1, std::string_view("x")), EBADF);
  EXPECT_EQ(quarn_app::WriteAll(-1, std::string_view()), 0);  // nothing to write
}

TEST(FdIoTest, ReadSomeEndsWithZeroAndFailsWithErrno) {
  Pipe pipe;
  ::close(pipe.write_end);
  pipe.write_end = -1;
  char byte;
  EXPECT_EQ(quarn_app::ReadSome(pipe.read_end, &byte, 1), 0);
  // Cleared first, so that the EBADF checked below can only come from this ReadSome.
  errno = 0;
  EXPECT_EQ(quarn_app::ReadSome(-1, &byte, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
