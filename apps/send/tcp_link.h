// SPDX-License-Identifier: GPL-3.0-or-later
// A transfer over TCP, to a `quarn station --listen` or a node. What reached
// the far end is what its stack acknowledged (TCP_INFO's bytes_acked).
#pragma once

#include <cstdint>
#include <string>

#include "apps/send/descriptor_link.h"

namespace quarn_app {

// "HOST:PORT", an IPv6 host in brackets.
std::string HostPortText(const std::string& host, uint16_t port);

// A TCP connection within `timeout`, TCP_NODELAY set: its descriptor
// (non-blocking), or -1 when `stop_fd` became readable first. LinkEnded
// starting with `name` when it cannot be made.
int ConnectTcp(const std::string& host, uint16_t port, std::chrono::milliseconds timeout,
               int stop_fd, const std::string& name);

class TcpLink final : public DescriptorLink {
 public:
  TcpLink(std::string host, uint16_t port);

  std::string Name() const override;
  bool Open(std::chrono::milliseconds timeout, int stop_fd) override;

 private:
  ssize_t WriteSome(std::string_view bytes) override;
  ssize_t ReadSome(char* buffer, size_t size) override;
  int64_t Delivered(uint64_t written) const override;
  std::string HowItEnded(ssize_t count, int error) const override;
  void Release() noexcept override;

  std::string host_;
  uint16_t port_;
};

}  // namespace quarn_app
