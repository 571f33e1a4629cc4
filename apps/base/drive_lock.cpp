// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/drive_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "apps/base/errors.h"

namespace quarn_app {

namespace {

constexpr int kWaitPollMilliseconds = 200;

std::string HolderOf(int fd) {
  char text[32] = {};
  const ssize_t count = ::pread(fd, text, sizeof text - 1, 0);
  std::string pid;
  for (ssize_t i = 0; i < count && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
  return pid.empty() ? "another process" : "process " + pid;
}

}  // namespace

std::unique_ptr<DriveLock> DriveLock::Take(const std::filesystem::path& drive, bool wait,
                                           Reporter& reporter, const std::function<bool()>& stopped,
                                           int wake_fd) {
  const std::filesystem::path path = drive / kDriveLockName;
  // Non-blocking, so that a FIFO in its place cannot hold the open up.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  // A lock file already on a drive that takes no writes locks as well.
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = ::open(path.c_str(), O_RDONLY | kFlags);
  if (fd < 0) {
    throw InputError("drive " + drive.string() + ": cannot make the lock file " + path.string() +
                     ": " + std::strerror(errno));
  }
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw InputError("drive " + drive.string() + ": the lock file " + path.string() +
                     " is not a regular file");
  }
  bool said_waiting = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int error = errno;
      ::close(fd);
      throw InputError("drive " + drive.string() + ": cannot lock " + path.string() + ": " +
                       std::strerror(error));
    }
    if (!wait) {
      const std::string holder = HolderOf(fd);
      ::close(fd);
      throw InputError("drive " + drive.string() + " is in use by another quarn receive (" +
                       holder +
                       "); use --wait to wait for it, or --drive DIR for a drive of its own");
    }
    if (!said_waiting) {
      reporter.Event(EventKind::kOther, "waiting for " + drive.string() +
                                            ", in use by another quarn receive (" + HolderOf(fd) +
                                            ")");
      said_waiting = true;
    }
    if (stopped()) {
      ::close(fd);
      return nullptr;
    }
    pollfd wake{wake_fd, POLLIN, 0};
    ::poll(&wake, wake_fd >= 0 ? 1 : 0, kWaitPollMilliseconds);
    if (stopped()) {
      ::close(fd);
      return nullptr;
    }
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool writable = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
  // Written over the old id, then cut to its length: ext4 writes a file out on
  // its close once it has been truncated to nothing, a disk write on every start.
  if (writable && (::pwrite(fd, pid.data(), pid.size(), 0) < 0 ||
                   ::ftruncate(fd, static_cast<off_t>(pid.size())) != 0)) {
    // The lock holds all the same; only the name of its holder is missing.
    reporter.Warning(path.string() + ": cannot write this process's id: " + std::strerror(errno));
  }
  return std::unique_ptr<DriveLock>(new DriveLock(path, fd));
}

DriveLock::~DriveLock() { ::close(fd_); }

}  // namespace quarn_app
