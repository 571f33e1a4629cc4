// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/fd_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quarn_app {

// Repeats write(2) over a shrinking span, so a partial write goes on where it stopped, and polls
// for room when the descriptor is full; each poll starts the stall limit afresh. The text overload
// passes its bytes on to this loop.
int WriteAll(int fd, std::span<const uint8_t> bytes, int stall_ms) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes = bytes.subspan(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    pollfd out{fd, POLLOUT, 0};
    const int ready = ::poll(&out, 1, stall_ms);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0 && errno != EINTR) return errno;
  }
  return 0;
}

int WriteAll(int fd, std::string_view text, int stall_ms) {
  return WriteAll(fd, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, stall_ms);
}

// One successful read ends the loop, so the count may be less than `size`.
ssize_t ReadSome(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

}  // namespace quarn_app
