// SPDX-License-Identifier: GPL-3.0-or-later
// A link over one non-blocking descriptor (a TCP socket, a serial line): the
// bytes written, what the far end is known to hold, and how the link ended.
// Each kind says how it writes, reads, learns what arrived and lets go.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/send/send_link.h"

namespace quarn_app {

class DescriptorLink : public SendLink {
 public:
  ~DescriptorLink() override;
  DescriptorLink(const DescriptorLink&) = delete;
  DescriptorLink& operator=(const DescriptorLink&) = delete;

  size_t Write(std::string_view bytes) final;
  uint64_t Confirmed() final;
  pollfd PollFor(bool want_write) const final;
  std::string Service(short revents) final;
  void Close(std::chrono::milliseconds timeout) noexcept final;

 protected:
  DescriptorLink() = default;

  // One non-blocking write or read: a count, or -1 with errno set.
  virtual ssize_t WriteSome(std::string_view bytes) = 0;
  virtual ssize_t ReadSome(char* buffer, size_t size) = 0;
  // How many of the bytes written have left for the far end by the link's own
  // count, or -1 when it cannot tell now.
  virtual int64_t Delivered(uint64_t written) const = 0;
  // How the link ended when a read gave `count` (0, or -1 with `error`).
  virtual std::string HowItEnded(ssize_t count, int error) const = 0;
  // Lets go of the descriptor's far end, just before it is closed.
  virtual void Release() noexcept = 0;

  int fd_ = -1;

 private:
  [[noreturn]] void End(const std::string& how);

  uint64_t written_ = 0;
  uint64_t confirmed_ = 0;
  std::string ended_;  // how the link ended, once it has
};

}  // namespace quarn_app
