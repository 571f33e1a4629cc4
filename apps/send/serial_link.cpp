// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/serial_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quarn_app {

namespace {

struct Speed {
  int baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                             {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

}  // namespace

SerialLink::SerialLink(std::string device, int baud) : device_(std::move(device)), baud_(baud) {}

std::string SerialLink::Name() const {
  return "serial " + device_ + " at " + std::to_string(baud_) + " baud";
}

bool SerialLink::Open(std::chrono::milliseconds, int) {
  // Without O_NONBLOCK, opening a modem line waits for its carrier.
  fd_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw LinkEnded(Name() + ": cannot open: " + std::strerror(errno));
  termios settings{};
  if (::tcgetattr(fd_, &settings) != 0) {
    throw LinkEnded(Name() + ": not a serial line: " + std::strerror(errno));
  }
  const auto speed = std::find_if(std::begin(kSpeeds), std::end(kSpeeds),
                                  [this](const Speed& s) { return s.baud == baud_; });
  if (speed == std::end(kSpeeds)) throw LinkEnded(Name() + ": no such speed");
  ::cfmakeraw(&settings);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  ::cfsetispeed(&settings, speed->code);
  ::cfsetospeed(&settings, speed->code);
  if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
    throw LinkEnded(Name() + ": cannot set the line: " + std::strerror(errno));
  }
  return true;
}

ssize_t SerialLink::WriteSome(std::string_view bytes) {
  return ::write(fd_, bytes.data(), bytes.size());
}

ssize_t SerialLink::ReadSome(char* buffer, size_t size) { return ::read(fd_, buffer, size); }

int64_t SerialLink::Delivered(uint64_t written) const {
  int queued = 0;
  if (::ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return -1;
  return static_cast<int64_t>(written - std::min<uint64_t>(static_cast<uint64_t>(queued), written));
}

std::string SerialLink::HowItEnded(ssize_t count, int error) const {
  // A hung-up line reads as end of file, or EIO where the other side of a
  // pseudo-terminal closed.
  if (count == 0 || error == EIO) return "the line hung up";
  return std::string("cannot read: ") + std::strerror(error);
}

void SerialLink::Release() noexcept {
  // Closing a line with output queued would wait for it (30 s by default).
  ::tcflush(fd_, TCOFLUSH);
}

}  // namespace quarn_app
