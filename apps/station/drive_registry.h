// SPDX-License-Identifier: GPL-3.0-or-later
// One drive per peer call sign. A second connection of a peer whose drive is in
// use gets a drive of its own ("PEER.2", ...), so that it is never held up
// behind a connection that may be half dead; the peer's later connections use
// the first free one again. Each drive is locked as `quarn receive` locks it,
// so a receiver on the same drive is kept off it too.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "apps/base/drive_lock.h"
#include "apps/base/reporter.h"

namespace quarn_app {

class DriveRegistry {
 public:
  explicit DriveRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  struct Lease {
    std::filesystem::path drive;
    std::shared_ptr<DriveLock> lock;
  };

  // The first free drive of `peer`, made and locked; nullopt with `why` said.
  std::optional<Lease> Acquire(const std::string& peer, std::string& why);
  void Release(const Lease& lease) { in_use_.erase(lease.drive.filename().string()); }

 private:
  static constexpr int kDrivesPerPeerMax = 100;

  std::filesystem::path root_;
  std::set<std::string> in_use_;
  std::ostringstream discarded_;
  Reporter quiet_{discarded_};  // a drive in use is no news: the next one is taken
};

}  // namespace quarn_app
