// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/loopback_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

// Plays the client side of a TCP link over a blocking socket. Connect yields a descriptor that
// Send and ReadUntil work on and that the caller must close.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string ReadUntil(int fd, size_t want, bool* ended, std::chrono::milliseconds timeout) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    // Waiting in 50 ms slices keeps a silent peer from holding read() past the deadline.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    // Zero is the peer's orderly close and a negative count a read error; both end the link here,
    // and the bytes gathered so far are still returned.
    if (count <= 0) {
      if (ended != nullptr) *ended = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(count));
  }
  return got;
}

}  // namespace testing_support
