// SPDX-License-Identifier: GPL-3.0-or-later
#include "fuzz/drive_record.h"

#include <unistd.h>

namespace quarn_fuzz {

FileState StateOf(const struct stat& status) {
  const bool directory = S_ISDIR(status.st_mode);
  // A file's inode is left 0, so files compare by size, time and mode alone; 2 s and 5 ns become
  // 2000000005.
  return {directory, directory ? 0 : static_cast<uintmax_t>(status.st_size),
          directory ? 0 : int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec,
          static_cast<unsigned>(status.st_mode), directory ? status.st_ino : 0};
}

WorkDrives& Drives() {
  static WorkDrives drives;
  return drives;
}

std::optional<std::vector<uint8_t>> FileBytes(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  struct stat status {};
  // If this fails the buffer stays empty, and the caller gets an empty vector, not nullopt.
  if (fstat(fd, &status) == 0) bytes.resize(static_cast<size_t>(status.st_size));
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + at, bytes.size() - at);
    // An error ends the loop just as end of file does, keeping what was read so far.
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fd);
  // Drops the zero-filled tail: 60 bytes read of 100 expected return 60.
  bytes.resize(at);
  return bytes;
}

void WriteFileBytes(const fs::path& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("set-up: cannot write " + path.string());
  const ssize_t written = write(fd, bytes.data(), bytes.size());
  close(fd);
  // A short write counts as failure, as does -1; the old contents are already truncated by then.
  if (written != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("set-up: cannot write " + path.string());
  }
}

}  // namespace quarn_fuzz
