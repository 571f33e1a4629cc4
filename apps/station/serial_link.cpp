// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/serial_link.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "apps/base/errors.h"
#include "apps/station/station.h"

namespace quarn_app {

namespace {

// Keeps one serial device in service for as long as the station runs. Open() opens and configures
// the device and hands the descriptor to an FdStreamLink. A failed attempt, or the callback given
// to that link, leads to Retry(), whose timer calls Open() again two seconds later. Stop() sets
// stopped_, which both Open() and the callback check, so the cycle does not start again.
constexpr auto kSerialRetry = std::chrono::seconds(2);

struct BaudRate {
  int bits_per_second;
  speed_t speed;
};
constexpr BaudRate kBaudRates[] = {{1200, B1200},   {2400, B2400},    {4800, B4800},
                                   {9600, B9600},   {19200, B19200},  {38400, B38400},
                                   {57600, B57600}, {115200, B115200}};

// Raw 8N1 at the given speed; the modem lines count, so a hang-up ends the read.
void ConfigureSerial(int fd, const LinkSetting& setting) {
  termios mode{};
  if (::tcgetattr(fd, &mode) != 0) {
    throw Failure(setting.device + ": not a terminal: " + std::strerror(errno));
  }
  ::cfmakeraw(&mode);
  // CSIZE is a field of several bits, so it is cleared before CS8 is set in it.
  mode.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CLOCAL);
  mode.c_cflag |= CS8 | CREAD | HUPCL;
  // Stays in force when no table entry matches: 19200 selects B19200, while 14400 would leave
  // B9600.
  speed_t speed = B9600;
  for (const BaudRate& rate : kBaudRates) {
    if (rate.bits_per_second == setting.baud) speed = rate.speed;
  }
  ::cfsetispeed(&mode, speed);
  ::cfsetospeed(&mode, speed);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &mode) != 0) {
    throw Failure(setting.device + ": cannot set the line: " + std::strerror(errno));
  }
}

}  // namespace

SerialLink::SerialLink(Station& station, const LinkSetting& setting)
    : station_(station), setting_(setting), retry_(station.io()) {
  station_.log().Line("listening on serial " + setting.device + " at " +
                      std::to_string(setting.baud) + " baud");
  Open();
}

void SerialLink::Open() {
  // A timer handler already queued when Stop() cancels the timer still arrives without an error;
  // this check ends it.
  if (stopped_) return;
  // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the line from
  // becoming the controlling terminal.
  const int fd = ::open(setting_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  try {
    if (fd < 0) throw Failure(setting_.device + ": cannot open: " + std::strerror(errno));
    ConfigureSerial(fd, setting_);
  } catch (const std::exception& e) {
    // No stream owns the descriptor yet, so it is closed here before the next attempt.
    if (fd >= 0) ::close(fd);
    // Said once per cause: a line that stays away does not fill the log.
    if (failure_ != e.what()) {
      failure_ = e.what();
      station_.log().Line(std::string("warning: link serial ") + setting_.text +
                          " failed: " + failure_ + "; retrying");
    }
    Retry();
    return;
  }
  // Only a failed attempt fills failure_, so reopening at the first try after a hang-up logs
  // nothing here.
  if (!failure_.empty()) station_.log().Line("link serial " + setting_.text + " is back");
  failure_.clear();
  asio::posix::stream_descriptor stream(station_.io(), fd);
  link_ = std::make_shared<FdStreamLink>(station_, std::move(stream), "serial " + setting_.device,
                                         setting_, [this](const std::string&) {
                                           if (stopped_ || station_.stopping()) return;
                                           Retry();
                                         });
  link_->Start();
}

void SerialLink::Retry() {
  retry_.expires_after(kSerialRetry);
  retry_.async_wait([this](std::error_code error) {
    if (!error) Open();
  });
}

void SerialLink::Stop() {
  // Set before Close(), so that the link's callback does not arm the timer again.
  stopped_ = true;
  retry_.cancel();
  if (link_) link_->Close(station_.stop_reason());
  link_.reset();
}

}  // namespace quarn_app
