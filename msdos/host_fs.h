// The host back end of the DOS stand-in: drives mounted on host directories and
// DOS names walked to host entries, one component at a time below the drive's
// root, matching existing names without regard to case. Symbolic links are never
// followed, so no name reaches outside its drive.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace msdos {

// Owns one host file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// Where a DOS name leads on the host.
struct Location {
  // 0, or the DOS error a file operation on this name answers before it looks at
  // the last component: kPathNotFound (bad drive, bad directory, ".." above the
  // root, a bad character on the way), kFileNotFound (a bad character in the last
  // component), kAccessDenied (a symbolic link on the way or at the end).
  uint16_t error = 0;
  // The name is well formed, stays on its drive and passes no symbolic link; the
  // directories on the way may still be missing (error kPathNotFound).
  bool confined = false;
  // The directory that holds the last component, when every directory on the way
  // exists. Either a drive's root (not owned) or a directory opened for the walk.
  int parent = -1;
  UniqueFd owned_parent;
  // The last component as the host spells it: the existing entry's name, or the
  // DOS name in upper case for a new one. Empty when the name ends at a directory.
  std::string leaf;
  bool exists = false;
  struct stat status {};
  // The host path of the whole name (upper case for the parts that do not exist).
  std::string host_path;
};

class HostFs {
 public:
  static constexpr int kDrives = 26;

  // The directory must exist; a drive mounted again moves to the new directory.
  void Mount(char letter, const std::filesystem::path& host_directory);
  bool IsMounted(char letter) const;
  // Makes the drive current and sets its current directory, a DOS name such as
  // "\PLUG" (with or without the leading backslash; "." and ".." are resolved).
  void SetCurrentDirectory(char letter, std::string_view directory);

  Location Locate(std::string_view dos_name) const;

 private:
  struct Drive {
    UniqueFd root;
    std::string host_root;
    std::vector<std::string> current_directory;  // components below the root
  };
  static int DriveIndex(char letter);

  std::array<Drive, kDrives> drives_;
  int current_drive_ = 'C' - 'A';
};

// DOS forbids these in a name component.
bool IsForbiddenNameCharacter(unsigned char c);

}  // namespace msdos
