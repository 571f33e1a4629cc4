// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/drive_registry.h"

#include <sstream>

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"
#include "apps/base/reporter.h"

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

bool DriveRegistry::Reserve(const std::string& name) {
  const std::lock_guard lock(mutex_);
  return in_use_.insert(name).second;
}

void DriveRegistry::Unreserve(const std::string& name) {
  const std::lock_guard lock(mutex_);
  in_use_.erase(name);
}

// The files are made, locked and removed with only the drive's name reserved:
// the registry's lock is held for no file system work, which waits on the
// disk (a removal may wait for the device to discard its blocks) and would
// hold up every other connection that starts or ends meanwhile.
std::optional<DriveRegistry::Lease> DriveRegistry::Acquire(const std::string& peer,
                                                           std::string& why) {
  const std::string stem = FileSafeCallSign(peer);
  for (int n = 1; n <= kDrivesPerPeer; ++n) {
    const std::string name = n == 1 ? stem : stem + "." + std::to_string(n);
    if (!Reserve(name)) continue;
    const std::filesystem::path drive = root_ / name;
    std::error_code error;
    std::filesystem::create_directories(drive, error);
    if (error) {
      Unreserve(name);
      why = drive.string() + ": cannot create directory: " + error.message();
      return std::nullopt;
    }
    std::shared_ptr<DriveLock> lock;
    std::ostringstream discarded;
    Reporter quiet(discarded);  // a drive in use is no news: the next one is taken
    try {
      lock = DriveLock::Take(
          drive, false, quiet, [] { return false; }, -1);
    } catch (const InputError&) {
      // another process receives on it
    }
    if (!lock) {
      Unreserve(name);
      continue;
    }
    return Lease{drive, std::move(lock)};
  }
  why = "every drive of " + peer + " is in use (a peer has at most " +
        std::to_string(kDrivesPerPeer) + " connections at once)";
  return std::nullopt;
}

void DriveRegistry::Release(const Lease& lease, bool holds_rows) {
  // Still reserved: no connection makes the drive again while it goes.
  if (!holds_rows) RemoveEmptyDrive(lease.drive);
  Unreserve(lease.drive.filename().string());
}

}  // namespace quarn_app
