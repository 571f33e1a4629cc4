// SPDX-License-Identifier: GPL-3.0-or-later
// A link that `quarn send` puts a transfer on: a TCP connection, a serial
// line, a connection through a software TNC. Each is driven the same way, by
// one poll loop: hand over what it takes, learn what reached the far end,
// read what the far end sends.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn_app {

// The link ended, or was never made: the message says how and names the link.
class LinkEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SendLink {
 public:
  virtual ~SendLink() = default;

  // "tcp 127.0.0.1:6300", "serial /dev/ttyUSB0 at 9600 baud", ...
  virtual std::string Name() const = 0;

  // Makes the connection within `timeout`; wakes early and returns false when
  // `stop_fd` becomes readable. LinkEnded when it cannot be made.
  virtual bool Open(std::chrono::milliseconds timeout, int stop_fd) = 0;

  // Hands over a leading part of `bytes` without blocking: how much it took,
  // 0 when the link's flow control holds it back for now.
  virtual size_t Write(std::string_view bytes) = 0;

  // Of all bytes written, how many the far end is known to hold.
  virtual uint64_t Confirmed() = 0;

  // What to poll for the link's next change; `want_write`: there are bytes
  // waiting for Write.
  virtual pollfd PollFor(bool want_write) const = 0;

  // After a poll (or a tick without one, `revents` 0): does the link's work
  // and returns the bytes the far end sent. LinkEnded when the link ends;
  // bytes that came before the end are returned first, by an earlier call.
  virtual std::string Service(short revents) = 0;

  // Waits, at most `timeout`, for the far end to confirm everything written,
  // then ends the link in order. Never throws.
  virtual void Close(std::chrono::milliseconds timeout) noexcept = 0;
};

}  // namespace quarn_app
