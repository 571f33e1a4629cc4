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
#include <thread>

#include "apps/send/link_clock.h"

namespace quarn_app {

namespace {

constexpr size_t kReadBytes = 4096;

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

TcpLink::~TcpLink() {
  if (fd_ >= 0) ::close(fd_);
}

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

size_t TcpLink::Write(std::string_view bytes) {
  if (!ended_.empty()) End(ended_);
  const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    End(std::string("cannot write: ") + std::strerror(errno));
  }
  written_ += static_cast<uint64_t>(sent);
  return static_cast<size_t>(sent);
}

uint64_t TcpLink::Confirmed() {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    confirmed_ = std::max(confirmed_, std::min<uint64_t>(info.tcpi_bytes_acked, written_));
  }
  return confirmed_;
}

pollfd TcpLink::PollFor(bool want_write) const {
  return {fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
}

std::string TcpLink::Service(short revents) {
  if (!ended_.empty()) End(ended_);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return {};
  char buffer[kReadBytes];
  const ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (count > 0) return std::string(buffer, static_cast<size_t>(count));
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
  End(count == 0 ? "the far end closed the connection"
                 : std::string("the connection failed: ") + std::strerror(errno));
}

void TcpLink::End(const std::string& how) {
  Confirmed();
  ended_ = how;
  throw LinkEnded(Name() + ": " + how);
}

void TcpLink::Close(std::chrono::milliseconds timeout) noexcept {
  if (fd_ < 0) return;
  const Deadline deadline(timeout);
  while (ended_.empty() && Confirmed() < written_ && !deadline.Passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn_app
