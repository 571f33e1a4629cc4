// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/standard_input_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/station/station.h"

namespace quarn_app {

// Feeds standard input to the station in one of two ways, chosen by what the descriptor is. A
// regular file is read by ReadFile(), which posts itself until the end and then calls Finished();
// a pipe or terminal goes to an FdStreamLink. Both work on a duplicate, so closing it leaves the
// caller's descriptor open. LinkOpened() is matched by one LinkEnded(), from Finished() or from
// the stream's callback.
StandardInputLink::StandardInputLink(Station& station, const LinkSetting& setting, int stdin_fd,
                                     int stdout_fd)
    : station_(station), stdout_fd_(stdout_fd) {
  fd_ = ::dup(stdin_fd);
  if (fd_ < 0) throw Failure(std::string("standard input: ") + std::strerror(errno));
  struct stat info;
  const bool pollable =
      ::fstat(fd_, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
  if (S_ISDIR(info.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    // A constructor that throws skips the destructor, so the duplicate had to be closed by hand
    // first.
    throw InputError("standard input: is a directory");
  }
  // Only a link that will end counts as open: the station ends with the last.
  station_.LinkOpened();
  auto write_back = [this](std::span<const uint8_t> text) { WriteBack(text); };
  if (!pollable) {
    handler_ = std::make_unique<StreamHandler>(station_, "standard input", setting,
                                               station_.io().get_executor(), write_back);
    asio::post(station_.io(), [this] { ReadFile(); });
    return;
  }
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  asio::posix::stream_descriptor stream(station_.io(), fd_);
  fd_ = -1;  // the stream closes it
  // The callback posts LinkEnded() because it may stop the station, which calls Close() on this
  // same link.
  link_ = std::make_shared<FdStreamLink>(
      station_, std::move(stream), "standard input", setting,
      [this](const std::string&) { asio::post(station_.io(), [this] { station_.LinkEnded(); }); },
      write_back);
  link_->SetEndOfStream("end of input");
  link_->Start();
}

StandardInputLink::~StandardInputLink() {
  if (fd_ >= 0) ::close(fd_);
}

// Acknowledgements go to standard output as they are handed over.
void StandardInputLink::WriteBack(std::span<const uint8_t> text) {
  if (const int error = WriteAll(stdout_fd_, text); error != 0) {
    station_.log().Line(std::string("warning: standard output: cannot write: ") +
                        std::strerror(error));
  }
}

void StandardInputLink::ReadFile() {
  if (ended_) return;
  std::array<uint8_t, kReadChunkBytes> buffer;
  const ssize_t count = ReadSome(fd_, buffer.data(), buffer.size());
  if (count > 0 && !station_.stopping()) {
    handler_->Feed({buffer.data(), static_cast<size_t>(count)});
    // With full reads, a file of two and a half chunks takes four turns: three feed the handler,
    // and the fourth reads 0 and ends it.
    asio::post(station_.io(), [this] { ReadFile(); });
    return;
  }
  handler_->End(count == 0 ? "end of input" : station_.stop_reason());
  Finished();
}

void StandardInputLink::Finished() {
  ended_ = true;
  ::close(fd_);
  fd_ = -1;
  // Comes last: if no other link is open, the station calls this object's Stop() before this
  // returns.
  station_.LinkEnded();
}

// Leaves fd_ alone: a ReadFile() still queued sees stopping() and closes it through Finished().
void StandardInputLink::Stop() {
  if (link_) link_->Close(station_.stop_reason());
  if (handler_) handler_->End(station_.stop_reason());
}

}  // namespace quarn_app
