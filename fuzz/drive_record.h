// SPDX-License-Identifier: GPL-3.0-or-later
// The model-PC target's work drives and what they held: every input may
// change the spool file and nothing else, and the harness compares each drive
// with its record after the input.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_harness.h"

namespace quarn_fuzz {

namespace fs = std::filesystem;

struct FileState {
  bool directory;
  uintmax_t bytes;
  int64_t mtime_ns;
  unsigned mode;
  ino_t inode;  // a directory's: one put in the place of another is another
  bool operator==(const FileState&) const = default;
};

// A directory's time is left out: creating and removing the spool file changes
// its directory's.
FileState StateOf(const struct stat& status);

// Everything on a drive but the spool file, directory by directory. The
// directories stay open, so that comparing the drive with it again lists each
// of them and looks at their entries without walking a path or allocating.
class DriveTree {
 public:
  DriveTree() = default;
  ~DriveTree() { Close(); }
  DriveTree(const DriveTree&) = delete;
  DriveTree& operator=(const DriveTree&) = delete;

  void Record(const fs::path& root, const fs::path& spool) {
    Close();
    spool_ = spool;
    Add(root, "");
  }

  // Empty while the drive holds what it held; else what changed.
  std::string Difference() const {
    for (const Directory& directory : directories_) {
      rewinddir(directory.stream);
      size_t seen = 0;
      while (const dirent* entry = readdir(directory.stream)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (directory.holds_spool && name == spool_.filename()) continue;
        const auto known =
            std::find_if(directory.entries.begin(), directory.entries.end(),
                         [&](const Entry& e) { return std::strcmp(e.name.c_str(), name) == 0; });
        if (known == directory.entries.end()) return directory.path + name + " appeared";
        struct stat status {};
        if (fstatat(dirfd(directory.stream), name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(StateOf(status) == known->state)) {
          return directory.path + name + " was changed";
        }
        ++seen;
      }
      if (seen != directory.entries.size()) return "an entry of " + directory.path + " is gone";
    }
    return {};
  }

 private:
  struct Entry {
    std::string name;
    FileState state;
  };
  struct Directory {
    std::string path;  // from the drive's root, ending in '/'
    DIR* stream;
    bool holds_spool;
    std::vector<Entry> entries;
  };

  void Add(const fs::path& host, const std::string& path) {
    DIR* stream = opendir(host.c_str());
    if (stream == nullptr) throw std::runtime_error("cannot list " + host.string());
    directories_.push_back({path, stream, host == spool_.parent_path(), {}});
    std::vector<std::string> subdirectories;
    while (const dirent* entry = readdir(stream)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || host / name == spool_) continue;
      struct stat status {};
      if (fstatat(dirfd(stream), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      directories_.back().entries.push_back({name, StateOf(status)});
      if (S_ISDIR(status.st_mode)) subdirectories.push_back(name);
    }
    for (const std::string& name : subdirectories) Add(host / name, path + name + "/");
  }

  void Close() {
    for (const Directory& directory : directories_) closedir(directory.stream);
    directories_.clear();
  }

  fs::path spool_;
  std::vector<Directory> directories_;
};

// A host directory behind drive C: for one program path, with its directories
// and decoys.
struct WorkDrive {
  fs::path root;
  fs::path spool;  // the spool file's host path
  DriveTree baseline;
  bool ready = false;
};

// The drives, one per program path, made once per process and removed at exit.
// A drive keeps its directories and decoys from one input to the next and loses
// only its spool file; after an input that failed on it, it is made afresh.
class WorkDrives {
 public:
  static constexpr size_t kCount = 16;

  WorkDrives() {
    std::string pattern = (ScratchDirectory() / "quarn-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    for (size_t i = 0; i < kCount; ++i) drives_[i].root = base_ / ("drive" + std::to_string(i));
  }
  ~WorkDrives() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  WorkDrives(const WorkDrives&) = delete;
  WorkDrives& operator=(const WorkDrives&) = delete;

  WorkDrive& drive(size_t place) { return drives_[place]; }

  // Empties the drive's root and forgets what it held.
  static void Clear(WorkDrive& drive) {
    drive.ready = false;
    std::error_code ignored;
    fs::remove_all(drive.root, ignored);
    fs::create_directories(drive.root);
  }

 private:
  fs::path base_;
  WorkDrive drives_[kCount];
};

// The process's drives, made when first asked for.
WorkDrives& Drives();

// A host file's bytes; empty when it cannot be opened.
std::optional<std::vector<uint8_t>> FileBytes(const fs::path& path);
// Replaces a host file's bytes; std::runtime_error when it cannot.
void WriteFileBytes(const fs::path& path, std::string_view bytes);

}  // namespace quarn_fuzz
