// SPDX-License-Identifier: GPL-3.0-or-later
// One receiver per drive: an exclusive flock on a lock file in the drive's
// directory. The kernel releases it when the process ends, however it ends, so
// a crash leaves no stale lock; the holder's process id in the file names it
// for the one refused.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "apps/base/reporter.h"

namespace quarn_app {

// No DOS name can reach it (too long a name for DOS, and two dots), so QUARN
// never opens it.
inline constexpr char kDriveLockName[] = "quarn.receive.lock";

class DriveLock {
 public:
  // Takes the lock of `drive`, an existing directory. Held by another process:
  // InputError naming the drive and the holder's pid, or with `wait` one event
  // saying so and then waiting, until `stopped` (woken by `wake_fd`) holds,
  // which gives nullptr. A lock file that cannot be made: InputError naming it.
  static std::unique_ptr<DriveLock> Take(const std::filesystem::path& drive, bool wait,
                                         Reporter& reporter, const std::function<bool()>& stopped,
                                         int wake_fd);
  ~DriveLock();
  DriveLock(const DriveLock&) = delete;
  DriveLock& operator=(const DriveLock&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  DriveLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_;
};

}  // namespace quarn_app
