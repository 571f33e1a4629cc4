// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/descriptor_link.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "apps/send/link_clock.h"

namespace quarn_app {

namespace {

// Keeps the books for a link over one descriptor while the derived class does the reading, writing
// and counting. Write() adds to written_, Confirmed() follows with what Delivered() reports, and
// the first failure goes through End(), after which Write() and Service() throw the same reason
// again.
constexpr size_t kReadBytes = 4096;

}  // namespace

DescriptorLink::~DescriptorLink() {
  // Release() is out of reach here, as the derived part is already destroyed; only Close() calls
  // it.
  if (fd_ >= 0) ::close(fd_);
}

size_t DescriptorLink::Write(std::string_view bytes) {
  if (!ended_.empty()) End(ended_);
  const ssize_t written = WriteSome(bytes);
  if (written < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    End(std::string("cannot write: ") + std::strerror(errno));
  }
  written_ += static_cast<uint64_t>(written);
  return static_cast<size_t>(written);
}

uint64_t DescriptorLink::Confirmed() {
  if (fd_ < 0) return confirmed_;
  const int64_t delivered = Delivered(written_);
  if (delivered >= 0) {
    // Held between its last value and written_, so the result never falls: with 100 confirmed, a
    // report of 90 still gives 100.
    confirmed_ = std::max(confirmed_, std::min(static_cast<uint64_t>(delivered), written_));
  }
  return confirmed_;
}

pollfd DescriptorLink::PollFor(bool want_write) const {
  return {fd_, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
}

std::string DescriptorLink::Service(short revents) {
  if (!ended_.empty()) End(ended_);
  if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return {};
  char buffer[kReadBytes];
  const ssize_t count = ReadSome(buffer, sizeof buffer);
  if (count > 0) return std::string(buffer, static_cast<size_t>(count));
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
  End(HowItEnded(count, count < 0 ? errno : 0));
}

void DescriptorLink::End(const std::string& how) {
  // A last count, taken while the descriptor is still open.
  Confirmed();
  ended_ = how;
  throw LinkEnded(Name() + ": " + how);
}

void DescriptorLink::Close(std::chrono::milliseconds timeout) noexcept {
  if (fd_ < 0) return;
  const Deadline deadline(timeout);
  while (ended_.empty() && Confirmed() < written_ && !deadline.Passed()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Release();
  ::close(fd_);
  fd_ = -1;
}

}  // namespace quarn_app
