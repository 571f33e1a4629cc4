// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/serial_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "apps/send/link_clock.h"

namespace quarn_app {

namespace {

constexpr size_t kReadBytes = 1024;

struct Speed {
  int baud;
  speed_t code;
};
constexpr Speed kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                             {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

}  // namespace

SerialLink::SerialLink(std::string device, int baud) : device_(std::move(device)), baud_(baud) {}

SerialLink::~SerialLink() {
  if (fd_ >= 0) ::close(fd_);
}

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

size_t SerialLink::Write(std::string_view bytes) {
  if (!ended_.empty()) End(ended_);
  const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
  if (written < 0) {
    if (errno == EAGAIN || errno == EINTR) return 0;
    End(std::string("cannot write: ") + std::strerror(errno));
  }
  written_ += static_cast<uint64_t>(written);
  return static_cast<size_t>(written);
}

uint64_t SerialLink::Confirmed() {
  int queued = 0;
  if (fd_ >= 0 && ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued >= 0) {
    const uint64_t left = std::min<uint64_t>(static_cast<uint64_t>(queued), written_);
    confirmed_ = std::max(confirmed_, written_ - left);
  }
  return confirmed_;
}

pollfd SerialLink::PollFor(bool want_write) const {
  return {fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
}

std::string SerialLink::Service(short revents) {
  if (!ended_.empty()) End(ended_);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return {};
  char buffer[kReadBytes];
  const ssize_t count = ::read(fd_, buffer, sizeof buffer);
  if (count > 0) return std::string(buffer, static_cast<size_t>(count));
  if (count < 0 && (errno == EAGAIN || errno == EINTR)) return {};
  // A hung-up line reads as end of file, or EIO where the other side of a
  // pseudo-terminal closed.
  End(count == 0 || errno == EIO ? "the line hung up"
                                 : std::string("cannot read: ") + std::strerror(errno));
}

void SerialLink::End(const std::string& how) {
  Confirmed();
  ended_ = how;
  throw LinkEnded(Name() + ": " + how);
}

void SerialLink::Close(std::chrono::milliseconds timeout) noexcept {
  if (fd_ < 0) return;
  const Deadline deadline(timeout);
  while (ended_.empty() && Confirmed() < written_ && !deadline.Passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Closing a line with output queued would wait for it (30 s by default).
  ::tcflush(fd_, TCOFLUSH);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn_app
