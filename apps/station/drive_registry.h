// SPDX-License-Identifier: GPL-3.0-or-later
// One drive per peer call sign. A second connection of a peer whose drive is in
// use gets a drive of its own ("PEER.2", ...), so that it is never held up
// behind a connection that may be half dead; the peer's later connections use
// the first free one again. Each drive is locked as `quarn receive` locks it,
// so a receiver on the same drive is kept off it too. A drive that holds no
// rows when its connection ends is removed: a peer's drive lasts only while it
// keeps an unfinished picture. Safe to use from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "apps/base/drive_lock.h"

namespace quarn_app {

class DriveRegistry {
 public:
  // A peer's connections at once: one more is refused.
  static constexpr int kDrivesPerPeer = 99;

  explicit DriveRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  struct Lease {
    std::filesystem::path drive;
    std::shared_ptr<DriveLock> lock;
  };

  // The first free drive of `peer`, made and locked; nullopt with `why` said.
  std::optional<Lease> Acquire(const std::string& peer, std::string& why);
  // Called while the lease still holds the lock; `holds_rows` false removes
  // the drive, as far as it holds nothing but what the station made.
  void Release(const Lease& lease, bool holds_rows);

 private:
  // The name's place in in_use_: false when another connection holds it.
  bool Reserve(const std::string& name);
  void Unreserve(const std::string& name);

  std::filesystem::path root_;
  std::mutex mutex_;
  std::set<std::string> in_use_;  // reserved from before the drive is made until it has gone
};

}  // namespace quarn_app
