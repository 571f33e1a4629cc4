// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Serves one loopback connection on a background thread. The constructor binds to port 0, reads
// back the port the system chose and starts Serve; the destructor sets stop_, joins the thread and
// only then closes the listening socket. The test reads received_ while Serve appends to it, so
// both hold mutex_. This interval bounds how long a quiet socket delays the look at stop_.
constexpr int kPollMs = 20;

}  // namespace

TcpListener::TcpListener(std::string reply, std::string after)
    : reply_(std::move(reply)), after_(std::move(after)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd_, 1);
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since Serve uses fd_ at once.
  thread_ = std::thread([this] { Serve(); });
}

TcpListener::~TcpListener() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::string TcpListener::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void TcpListener::Serve() {
  pollfd accept_poll = {fd_, POLLIN, 0};
  while (!stop_ && ::poll(&accept_poll, 1, kPollMs) == 0) {
  }
  if (stop_) return;
  const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  bool replied = false;
  pollfd read_poll = {connection, POLLIN, 0};
  while (!stop_) {
    // The whole text so far is searched, so a trigger split between two reads is still found. An
    // empty after_ matches at 0, before anything is read.
    if (!replied && !reply_.empty() && received().find(after_) != std::string::npos) {
      [[maybe_unused]] const ssize_t sent = ::write(connection, reply_.data(), reply_.size());
      replied = true;
    }
    if (::poll(&read_poll, 1, kPollMs) <= 0) continue;
    char buffer[4096];
    const ssize_t count = ::read(connection, buffer, sizeof buffer);
    if (count <= 0) break;
    std::lock_guard lock(mutex_);
    received_.append(buffer, static_cast<size_t>(count));
  }
  ::close(connection);
}

}  // namespace testing_support
