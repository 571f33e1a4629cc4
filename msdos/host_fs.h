// SPDX-License-Identifier: GPL-3.0-or-later
// The host back end of the DOS stand-in: drives mounted on host directories and
// DOS names walked to host entries, one component at a time below the drive's
// root, matching existing names without regard to case. Symbolic links are never
// followed, so no name reaches outside its drive.
//
// Directories walked once are kept open. A kept directory is used again only
// after one status call shows that its name still leads to the same directory,
// so a name that was moved or replaced by a link is walked afresh. A name's walk
// allocates nothing.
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

// The longest name component the host takes, and its terminating zero.
inline constexpr size_t kComponentBytes = 256;

// A name component in a fixed buffer, zero-terminated for the host's calls.
class Component {
 public:
  // Left unfilled but for the terminating zero: a walk makes many.
  Component() { text_[0] = '\0'; }
  bool Assign(std::string_view text);
  std::string_view view() const { return {text_.data(), length_}; }
  const char* c_str() const { return text_.data(); }
  bool empty() const { return length_ == 0; }
  Component Upper() const;

 private:
  std::array<char, kComponentBytes> text_;
  uint16_t length_ = 0;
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
  // exists; kept by the HostFs and valid until its next call.
  int parent = -1;
  // Names that directory for as long as the HostFs keeps it; never reused.
  uint64_t parent_id = 0;
  // The last component as the host spells it: the existing entry's name, or the
  // DOS name in upper case for a new one. Empty when the name ends at a directory.
  Component leaf;
  bool exists = false;
  struct stat status {};
};

class HostFs {
 public:
  static constexpr int kDrives = 26;

  HostFs() = default;
  HostFs(const HostFs&) = delete;
  HostFs& operator=(const HostFs&) = delete;

  // The directory must exist; a drive mounted again moves to the new directory.
  void Mount(char letter, const std::filesystem::path& host_directory);
  bool IsMounted(char letter) const;
  // Makes the drive current and sets its current directory, a DOS name such as
  // "\PLUG" (with or without the leading backslash; "." and ".." are resolved).
  void SetCurrentDirectory(char letter, std::string_view directory);

  Location Locate(std::string_view dos_name);
  // The host path of a name (upper case for the parts that do not exist); empty
  // when the name is not confined to its drive.
  std::string HostPath(std::string_view dos_name);
  // Makes every missing directory of a DOS directory name, in upper case, with
  // the same confined walk. 0 or the DOS error: kAccessDenied for a link, a file
  // in the way or a directory the host refuses to make, kPathNotFound for a bad
  // name.
  uint16_t MakeDirectories(std::string_view dos_name);

  // Where a name's last component would lie, from the directories kept alone:
  // no host call. False when a directory on the way is not kept.
  bool KnownParent(std::string_view dos_name, uint64_t& parent_id, Component& leaf) const;

 private:
  struct Drive {
    UniqueFd root;
    uint64_t root_id = 0;
    std::string host_root;
    std::vector<std::string> current_directory;  // components below the root
  };
  struct KeptDirectory {
    uint64_t id = 0;  // 0: a free slot
    uint64_t parent_id = 0;
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t last_used = 0;
    Component host_name;
  };
  // The components of a name below its drive's root, as views into the name and
  // into the drive's current directory.
  struct Components {
    static constexpr size_t kMax = 128;
    struct Piece {  // left unfilled beyond count
      const char* data;
      size_t size;
      operator std::string_view() const { return {data, size}; }
    };
    std::array<Piece, kMax> items;
    size_t count = 0;
    bool ends_at_directory = true;
    void Add(std::string_view piece) { items[count++] = {piece.data(), piece.size()}; }
  };
  enum class Step : uint8_t { kDirectory, kMissing, kNotDirectory, kLink };
  static constexpr size_t kKeptDirectories = 32;

  static int DriveIndex(char letter);
  // The drive a name names (its letter removed from the name), or nullptr.
  const Drive* DriveOf(std::string_view& dos_name) const;
  static uint16_t Split(std::string_view path, const Drive& drive, Components& components);
  // Enters the directory a component names below the one walked so far; with
  // make_missing a missing one is made first. Appends the host's spelling to
  // host_path when given.
  Step Enter(int& directory, uint64_t& directory_id, std::string_view name, bool make_missing,
             std::string* host_path);
  KeptDirectory* FindKept(uint64_t parent_id, std::string_view name);
  const KeptDirectory* FindKept(uint64_t parent_id, std::string_view name) const;
  KeptDirectory& FreeSlot(uint64_t keep_id);
  Location Walk(std::string_view dos_name, std::string* host_path);

  std::array<Drive, kDrives> drives_;
  std::array<KeptDirectory, kKeptDirectories> kept_;
  uint64_t next_id_ = 1;
  uint64_t clock_ = 0;
  int current_drive_ = 'C' - 'A';
};

// DOS forbids these in a name component.
bool IsForbiddenNameCharacter(unsigned char c);
// Equal but for the case of ASCII letters.
bool SameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace msdos
