// SPDX-License-Identifier: GPL-3.0-or-later
// A file descriptor on memory, for the tool's standard input and output in the
// harnesses that run its commands.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace quarn_fuzz {

class MemoryFile {
 public:
  // Holds `bytes`, read from the start.
  explicit MemoryFile(std::span<const uint8_t> bytes = {}) {
    fd_ = memfd_create("quarn-fuzz", MFD_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error("memfd_create failed");
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) throw std::runtime_error("cannot fill a memory file");
      at += static_cast<size_t>(n);
    }
    lseek(fd_, 0, SEEK_SET);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }
  // Everything written to it.
  std::vector<uint8_t> Contents() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(lseek(fd_, 0, SEEK_END)));
    if (!bytes.empty() && pread(fd_, bytes.data(), bytes.size(), 0) < 0) bytes.clear();
    return bytes;
  }

 private:
  int fd_ = -1;
};

}  // namespace quarn_fuzz
