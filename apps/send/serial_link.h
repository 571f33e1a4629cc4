// SPDX-License-Identifier: GPL-3.0-or-later
// A transfer on a serial line: a raw line to a receiving computer, or a TNC in
// converse mode with its connection already made. The line's speed is the
// flow control; what left the port's output queue counts as arrived.
#pragma once

#include <string>

#include "apps/send/descriptor_link.h"

namespace quarn_app {

class SerialLink final : public DescriptorLink {
 public:
  SerialLink(std::string device, int baud);

  std::string Name() const override;
  bool Open(std::chrono::milliseconds timeout, int stop_fd) override;

 private:
  ssize_t WriteSome(std::string_view bytes) override;
  ssize_t ReadSome(char* buffer, size_t size) override;
  int64_t Delivered(uint64_t written) const override;
  std::string HowItEnded(ssize_t count, int error) const override;
  void Release() noexcept override;

  std::string device_;
  int baud_;
};

}  // namespace quarn_app
