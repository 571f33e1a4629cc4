// SPDX-License-Identifier: GPL-3.0-or-later
// A transfer over TCP, to a `quarn station --listen` or a node. What reached
// the far end is what its stack acknowledged (TCP_INFO's bytes_acked).
#pragma once

#include <cstdint>
#include <string>

#include "apps/send/send_link.h"

namespace quarn_app {

// "HOST:PORT", an IPv6 host in brackets.
std::string HostPortText(const std::string& host, uint16_t port);

// A TCP connection within `timeout`, TCP_NODELAY set: its descriptor
// (non-blocking), or -1 when `stop_fd` became readable first. LinkEnded
// starting with `name` when it cannot be made.
int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               int stop_fd, const std::string& name);

class TcpLink final : public SendLink {
 public:
  TcpLink(std::string host, uint16_t port);
  ~TcpLink() override;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  std::string Name() const override;
  bool Open(std::chrono::milliseconds timeout, int stop_fd) override;
  size_t Write(std::string_view bytes) override;
  uint64_t Confirmed() override;
  pollfd PollFor(bool want_write) const override;
  std::string Service(short revents) override;
  void Close(std::chrono::milliseconds timeout) noexcept override;

 private:
  [[noreturn]] void End(const std::string& how);

  std::string host_;
  uint16_t port_;
  int fd_ = -1;
  uint64_t written_ = 0;
  uint64_t confirmed_ = 0;
  std::string ended_;  // how the link ended, once it has
};

}  // namespace quarn_app
