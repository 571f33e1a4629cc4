// SPDX-License-Identifier: GPL-3.0-or-later
// Output files. A regular file, or a name where nothing is yet, appears whole or
// not at all: the bytes go to a file without a name in the same directory (or,
// where the file system has none, a hidden temporary one), which is put in
// place once complete. A symbolic link is followed and its target
// written the same way, so the link stays. A device, FIFO or socket is written
// in place, never replaced by a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "apps/base/errors.h"

namespace quarn_app {

// An output that could not be made or written: the message names the path,
// what failed and the system's reason; error() is that reason's errno.
class OutputFailure : public Failure {
 public:
  OutputFailure(const std::filesystem::path& path, const char* action, int error);
  int error() const { return error_; }

 private:
  int error_;
};

// Where an output path leads, found without making anything.
struct OutputTarget {
  std::filesystem::path path;      // as given
  std::filesystem::path resolved;  // after symbolic links: the file that is written
  bool in_place = false;           // an existing file that is not a regular one
};

// Follows `path`'s symbolic links and checks that an output can be made there:
// a name, not a directory, in an existing directory where a file can be
// created, with room for `known_bytes` (0: any room at all) where the file
// system tells. Throws InputError starting with `option` and naming the path.
OutputTarget CheckOutputTarget(const std::filesystem::path& path, std::string_view option,
                               uintmax_t known_bytes = 0);

// Makes and removes a file in `directory` and asks its file system for room;
// throws InputError starting with `what`.
void CheckDirectoryTakesFiles(const std::filesystem::path& directory, const std::string& what,
                              uintmax_t known_bytes = 0);

// The temporary name beside `target`: hidden, and short enough for any name
// that fits the file system's limit.
std::string TemporaryNameFor(const std::filesystem::path& target);

class AtomicOutputFile {
 public:
  // Creates the temporary file beside the target (or opens a device, FIFO or
  // socket as it is); throws Failure naming `path`.
  explicit AtomicOutputFile(std::filesystem::path path);
  // Removes the temporary file unless Commit has run.
  ~AtomicOutputFile();
  AtomicOutputFile(const AtomicOutputFile&) = delete;
  AtomicOutputFile& operator=(const AtomicOutputFile&) = delete;

  void Write(std::span<const uint8_t> bytes);
  void Write(std::string_view text);
  // Renames the temporary file to the target, replacing what was there.
  void Commit();
  // Renames the temporary file to `target`, a name in the same directory, only
  // if nothing is there yet; false (the temporary file kept) when it exists.
  bool CommitIfAbsent(const std::filesystem::path& target);
  // Gives up: the temporary file is removed, the target left as it was.
  void Discard() noexcept;

  // The name given, or after CommitIfAbsent the name it got.
  const std::filesystem::path& path() const { return path_; }

 private:
  void CloseForCommit();
  // Written as a file without a name (O_TMPFILE), linked in when complete.
  bool unnamed() const;
  // 0, or the errno of giving the unnamed file `name`.
  int LinkUnnamed(const std::filesystem::path& name) const;

  std::filesystem::path path_;
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // the hidden name, where unnamed files are not to be had
  int fd_ = -1;
  bool in_place_ = false;
  int registration_ = -1;
  bool committed_ = false;
};

// Writes a whole file atomically (in place for a device, FIFO or socket).
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

}  // namespace quarn_app
