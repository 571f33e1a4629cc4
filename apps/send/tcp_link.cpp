// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/tcp_link.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apps/send/link_clock.h"

namespace quarn_app {

namespace {

// Connects one address without blocking; the socket, or -1 with errno set.
// Returns -2 when `stop_fd` woke first.
int ConnectAddress(const addrinfo& address, const Deadline& deadline, int stop_fd) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          address.ai_protocol);
  if (fd < 0) return -1;
  if (::connect(fd, address.ai_addr, address.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  pollfd polls[2] = {{fd, POLLOUT, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(polls, stop_fd >= 0 ? 2 : 1, deadline.PollMs());
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0 && (polls[1].revents & POLLIN) != 0 && stop_fd >= 0) {
      ::close(fd);
      return -2;
    }
    if (ready > 0 && polls[0].revents != 0) break;
    if (ready == 0 && deadline.Passed()) {
      ::close(fd);
      errno = ETIMEDOUT;
      return -1;
    }
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

TcpLink::TcpLink(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

std::string HostPortText(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string TcpLink::Name() const { return "tcp " + HostPortText(host_, port_); }

int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               int stop_fd, const std::string& name) {
  const Deadline deadline(timeout);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  if (const int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
      status != 0) {
    throw LinkEnded(name + ": cannot find the host: " + ::gai_strerror(status));
  }
  int fd = -1, error = 0;
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    fd = ConnectAddress(*address, deadline, stop_fd);
    if (fd >= 0 || fd == -2) break;
    error = errno;
    if (error == ETIMEDOUT) break;
  }
  ::freeaddrinfo(addresses);
  if (fd == -2) return -1;
  if (fd < 0 && error == ETIMEDOUT) {
    throw LinkEnded(name + ": no answer within " + SecondsText(timeout));
  }
  if (fd < 0) throw LinkEnded(name + ": cannot connect: " + std::strerror(error));
  // Lines go out as they are written, not held for a fuller segment.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

bool TcpLink::Open(std::chrono::milliseconds timeout, int stop_fd) {
  fd_ = ConnectTcp(host_, port_, timeout, stop_fd, Name());
  return fd_ >= 0;
}

ssize_t TcpLink::WriteSome(std::string_view bytes) {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

ssize_t TcpLink::ReadSome(char* buffer, size_t size) {
  return ::recv(fd_, buffer, size, MSG_DONTWAIT);
}

int64_t TcpLink::Delivered(uint64_t) const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return -1;
  }
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

std::string TcpLink::HowItEnded(ssize_t count, int error) const {
  if (count == 0) return "the far end closed the connection";
  return std::string("the connection failed: ") + std::strerror(error);
}

void TcpLink::Release() noexcept { ::shutdown(fd_, SHUT_WR); }

}  // namespace quarn_app
