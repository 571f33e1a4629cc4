// SPDX-License-Identifier: GPL-3.0-or-later
// A transfer on a serial line: a raw line to a receiving computer, or a TNC in
// converse mode with its connection already made. The line's speed is the
// flow control; what left the port's output queue counts as arrived.
#pragma once

#include <string>

#include "apps/send/send_link.h"

namespace quarn_app {

class SerialLink final : public SendLink {
 public:
  SerialLink(std::string device, int baud);
  ~SerialLink() override;
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  std::string Name() const override;
  bool Open(std::chrono::milliseconds timeout, int stop_fd) override;
  size_t Write(std::string_view bytes) override;
  uint64_t Confirmed() override;
  pollfd PollFor(bool want_write) const override;
  std::string Service(short revents) override;
  void Close(std::chrono::milliseconds timeout) noexcept override;

 private:
  [[noreturn]] void End(const std::string& how);

  std::string device_;
  int baud_;
  int fd_ = -1;
  uint64_t written_ = 0;
  uint64_t confirmed_ = 0;
  std::string ended_;
};

}  // namespace quarn_app
