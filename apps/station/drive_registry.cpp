// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/drive_registry.h"

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"

namespace quarn_app {

namespace {

// Empty directories (QUARN's program directory) go, then the lock file and the
// drive, but only when nothing else is left: an unknown file keeps the drive.
void RemoveEmptyDrive(const std::filesystem::path& drive) {
  std::error_code error;
  bool others = false;
  for (const auto& entry : std::filesystem::directory_iterator(drive, error)) {
    if (entry.path().filename() == kDriveLockName) continue;
    std::error_code kind_error;
    const bool directory =
        entry.symlink_status(kind_error).type() == std::filesystem::file_type::directory;
    std::error_code removed;
    if (!directory || !std::filesystem::remove(entry.path(), removed)) others = true;
  }
  if (error || others) return;
  std::filesystem::remove(drive / kDriveLockName, error);
  std::filesystem::remove(drive, error);
}

}  // namespace

std::optional<DriveRegistry::Lease> DriveRegistry::Acquire(const std::string& peer,
                                                           std::string& why) {
  const std::lock_guard lock_registry(mutex_);
  const std::string stem = FileSafeCallSign(peer);
  for (int n = 1; n <= kDrivesPerPeer; ++n) {
    const std::string name = n == 1 ? stem : stem + "." + std::to_string(n);
    if (in_use_.contains(name)) continue;
    const std::filesystem::path drive = root_ / name;
    std::error_code error;
    std::filesystem::create_directories(drive, error);
    if (error) {
      why = drive.string() + ": cannot create directory: " + error.message();
      return std::nullopt;
    }
    std::shared_ptr<DriveLock> lock;
    try {
      lock = DriveLock::Take(
          drive, false, quiet_, [] { return false; }, -1);
    } catch (const InputError&) {
      continue;  // another process receives on it
    }
    if (!lock) continue;
    in_use_.insert(name);
    return Lease{drive, std::move(lock)};
  }
  why = "every drive of " + peer + " is in use (a peer has at most " +
        std::to_string(kDrivesPerPeer) + " connections at once)";
  return std::nullopt;
}

}  // namespace quarn_app

namespace quarn_app {

void DriveRegistry::Release(const Lease& lease, bool holds_rows) {
  const std::lock_guard lock(mutex_);
  if (!holds_rows) RemoveEmptyDrive(lease.drive);
  in_use_.erase(lease.drive.filename().string());
}

}  // namespace quarn_app
