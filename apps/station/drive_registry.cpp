// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/station/drive_registry.h"

#include "apps/base/errors.h"
#include "apps/base/picture_store.h"

namespace quarn_app {

std::optional<DriveRegistry::Lease> DriveRegistry::Acquire(const std::string& peer,
                                                           std::string& why) {
  const std::string stem = FileSafeCallSign(peer);
  for (int n = 1; n < kDrivesPerPeerMax; ++n) {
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
  why = "every drive of " + peer + " is in use";
  return std::nullopt;
}

}  // namespace quarn_app
