// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "msdos/errors.h"

namespace msdos {

namespace {

constexpr char kDosSeparator = '\\';
constexpr char kAltSeparator = '/';
constexpr char kDriveColon = ':';
// O_PATH gives a descriptor that can only serve as a base for the *at calls and fstat, so a walk
// needs no read permission on the directories it passes through.
constexpr int kDirectoryWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kNewDirectoryMode = 0755;

bool IsSeparator(char c) { return c == kDosSeparator || c == kAltSeparator; }

// Only ASCII letters change, whatever the locale; bytes from 80h up compare and copy as they are.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameIdentity(const struct stat& a, dev_t device, ino_t inode) {
  return a.st_dev == device && a.st_ino == inode;
}

// Finds the entry of a directory that a DOS component names: the exact spelling
// first, then any spelling that differs only in case. Never follows a link.
bool FindEntry(int directory, const Component& component, Component& actual, struct stat& status) {
  // An exact spelling costs one call; the directory is listed only when that fails.
  if (fstatat(directory, component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    actual = component;
    return true;
  }
  // An O_PATH descriptor cannot be listed, so "." is opened afresh for reading.
  const int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return false;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    // fdopendir takes over the descriptor only when it succeeds; after that closedir closes it.
    close(listing_fd);
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    // When several names differ only in case, the first one the host lists wins. An entry that
    // vanishes before its status is taken is passed over and the search goes on.
    if (SameIgnoringCase(entry->d_name, component.view()) &&
        fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      found = actual.Assign(entry->d_name);
      break;
    }
  }
  closedir(listing);
  return found;
}

void AppendUpper(std::string& path, std::string_view name) {
  for (const char c : name) path += AsciiUpper(c);
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool Component::Assign(std::string_view text) {
  // One byte is reserved for the terminator. On failure the old text stays as it was.
  if (text.size() >= kComponentBytes) return false;
  std::memcpy(text_.data(), text.data(), text.size());
  text_[text.size()] = '\0';
  length_ = static_cast<uint16_t>(text.size());
  return true;
}

Component Component::Upper() const {
  Component upper = *this;
  for (size_t i = 0; i < length_; ++i) upper.text_[i] = AsciiUpper(text_[i]);
  return upper;
}

// Separators are absent from the list because Split has already cut the name at them.
bool IsForbiddenNameCharacter(unsigned char c) {
  if (c < 0x20) return true;
  return std::strchr("*?\"<>|:+,;=[]", c) != nullptr;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

int HostFs::DriveIndex(char letter) {
  const char upper = AsciiUpper(letter);
  if (upper < 'A' || upper > 'Z') return -1;
  return upper - 'A';
}

void HostFs::Mount(char letter, const std::filesystem::path& host_directory) {
  const int index = DriveIndex(letter);
  if (index < 0) throw std::invalid_argument("no drive letter: " + std::string(1, letter));
  // The mount point itself may be a link, since the platform chose it; links below it are refused.
  // The open comes before any change to the drive, so a failed mount leaves the earlier one in
  // place.
  UniqueFd root(open(host_directory.c_str(), kDirectoryWalkFlags & ~O_NOFOLLOW));
  if (!root.valid()) {
    throw std::invalid_argument("cannot mount " + host_directory.string() + ": " +
                                std::strerror(errno));
  }
  Drive& drive = drives_[static_cast<size_t>(index)];
  drive.root = std::move(root);
  // A new identity: what was kept below the old root is never found again.
  drive.root_id = next_id_++;
  // Trailing slashes are dropped because Walk puts its own before each name: "/srv/c/" is kept as
  // "/srv/c".
  drive.host_root = host_directory.string();
  while (drive.host_root.size() > 1 && drive.host_root.back() == '/') drive.host_root.pop_back();
  drive.current_directory.clear();
}

bool HostFs::IsMounted(char letter) const {
  const int index = DriveIndex(letter);
  return index >= 0 && drives_[static_cast<size_t>(index)].root.valid();
}

void HostFs::SetCurrentDirectory(char letter, std::string_view directory) {
  if (!IsMounted(letter))
    throw std::invalid_argument("drive not mounted: " + std::string(1, letter));
  const Drive& drive = drives_[static_cast<size_t>(DriveIndex(letter))];
  // The leading separator makes the name absolute, so the old current directory plays no part.
  // "PLUG" and "\PLUG" give the same result, as Split skips empty pieces.
  std::string absolute(1, kDosSeparator);
  absolute += directory;
  Components components;
  // Only the form of the name is checked. The directory need not exist on the host; a later walk
  // finds that out.
  if (Split(absolute, drive, components) != 0) {
    throw std::invalid_argument("not a directory name: " + std::string(directory));
  }
  std::vector<std::string> resolved(
      components.items.begin(),
      components.items.begin() + static_cast<std::ptrdiff_t>(components.count));
  current_drive_ = DriveIndex(letter);
  drives_[static_cast<size_t>(current_drive_)].current_directory = std::move(resolved);
}

// Strips the drive prefix from the caller's view: "C:\A" leaves "\A" and selects drive C. A prefix
// that is no drive letter, as in "1:A", stays in the name, and Split then refuses its colon.
// Returns null when the drive is not mounted.
const HostFs::Drive* HostFs::DriveOf(std::string_view& dos_name) const {
  int index = current_drive_;
  if (dos_name.size() >= 2 && dos_name[1] == kDriveColon && DriveIndex(dos_name[0]) >= 0) {
    index = DriveIndex(dos_name[0]);
    dos_name.remove_prefix(2);
  }
  const Drive& drive = drives_[static_cast<size_t>(index)];
  return drive.root.valid() ? &drive : nullptr;
}

// Splits a DOS name (after its drive) into components; "." and ".." resolved
// against the drive's current directory. Returns the DOS error, 0 when well formed.
uint16_t HostFs::Split(std::string_view path, const Drive& drive, Components& components) {
  components.count = 0;
  components.ends_at_directory = true;
  if (path.empty() || !IsSeparator(path.front())) {
    // Checked once here, so the names can be added below without a test for each.
    if (drive.current_directory.size() > Components::kMax) return kPathNotFound;
    for (const std::string& name : drive.current_directory) {
      components.Add(name);
    }
  }
  size_t start = 0;
  // The test is <= so that a trailing separator yields one last empty piece: "A\B\" splits into
  // "A", "B" and "", and the empty piece marks the name as a directory. "A\B" ends after "B" and
  // names a leaf.
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view piece = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (piece.empty() || piece == ".") {
      components.ends_at_directory = true;
    } else if (piece == "..") {
      // A name may not climb above the drive's root. Elsewhere ".." drops the previous name
      // without asking the host whether it exists, so "X\..\A" is the same as "A".
      if (components.count == 0) return kPathNotFound;
      --components.count;
      components.ends_at_directory = true;
    } else {
      for (const char c : piece) {
        if (IsForbiddenNameCharacter(static_cast<unsigned char>(c))) {
          // The place of the bad character picks the error: "A\B*" gives kFileNotFound, "A*\B"
          // gives kPathNotFound.
          return last ? kFileNotFound : kPathNotFound;
        }
      }
      if (components.count == Components::kMax) return kPathNotFound;
      components.Add(piece);
      components.ends_at_directory = false;
    }
    start = end + 1;
  }
  return 0;
}

// Looks for a child of the given parent; id 0 marks a free slot. The match says nothing about the
// host's present state, so Enter rechecks it before use.
HostFs::KeptDirectory* HostFs::FindKept(uint64_t parent_id, std::string_view name) {
  for (KeptDirectory& kept : kept_) {
    if (kept.id != 0 && kept.parent_id == parent_id &&
        SameIgnoringCase(kept.host_name.view(), name))
      return &kept;
  }
  return nullptr;
}

const HostFs::KeptDirectory* HostFs::FindKept(uint64_t parent_id, std::string_view name) const {
  for (const KeptDirectory& kept : kept_) {
    if (kept.id != 0 && kept.parent_id == parent_id &&
        SameIgnoringCase(kept.host_name.view(), name))
      return &kept;
  }
  return nullptr;
}

// A free slot, or the one used longest ago other than the directory being walked from.
HostFs::KeptDirectory& HostFs::FreeSlot(uint64_t keep_id) {
  KeptDirectory* oldest = nullptr;
  for (KeptDirectory& kept : kept_) {
    if (kept.id == 0) return kept;
    if (kept.id == keep_id) continue;
    if (oldest == nullptr || kept.last_used < oldest->last_used) oldest = &kept;
  }
  oldest->fd.Reset();
  // Kept children of this directory still carry its old id as their parent. Ids are handed out by
  // counting up, so those children never match a later directory and simply age out.
  oldest->id = 0;
  return *oldest;
}

// Moves one component down. Only kDirectory changes directory and directory_id; the descriptor
// handed back belongs to the slot and must not be closed by the caller. host_path gains the name
// without a slash.
HostFs::Step HostFs::Enter(int& directory, uint64_t& directory_id, std::string_view name,
                           bool make_missing, std::string* host_path) {
  Component wanted;
  if (!wanted.Assign(name)) return Step::kMissing;
  struct stat status {};
  if (KeptDirectory* kept = FindKept(directory_id, name)) {
    // An entry spelt exactly as asked takes precedence over one that differs in
    // case, as in the walk below; only a kept directory spelt as asked is
    // rechecked with a single call.
    const bool exact = kept->host_name.view() == name;
    // With "Plug" kept and "PLUG" asked for, the kept entry serves only if no entry spelt "PLUG"
    // exists now.
    const bool usable =
        exact || fstatat(directory, wanted.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0;
    if (usable) {
      // The name must still lead to the same device and inode. A directory renamed, removed or
      // replaced on the host fails this, and the slot is freed before the full lookup.
      if (fstatat(directory, kept->host_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(status.st_mode) && SameIdentity(status, kept->device, kept->inode)) {
        kept->last_used = ++clock_;
        directory = kept->fd.get();
        directory_id = kept->id;
        if (host_path != nullptr) *host_path += kept->host_name.view();
        return Step::kDirectory;
      }
      kept->fd.Reset();
      kept->id = 0;
    }
  }

  Component actual;
  bool found = FindEntry(directory, wanted, actual, status);
  if (!found && make_missing) {
    // EEXIST means something took the name since the lookup, so the second lookup decides what it
    // is. Any other failure becomes kNotDirectory, which MakeDirectories reports as kAccessDenied.
    if (mkdirat(directory, wanted.Upper().c_str(), kNewDirectoryMode) != 0 && errno != EEXIST) {
      return Step::kNotDirectory;
    }
    found = FindEntry(directory, wanted, actual, status);
  }
  if (!found) {
    if (host_path != nullptr) AppendUpper(*host_path, name);
    return Step::kMissing;
  }
  if (host_path != nullptr) *host_path += actual.view();
  if (S_ISLNK(status.st_mode)) return Step::kLink;
  if (!S_ISDIR(status.st_mode)) return Step::kNotDirectory;
  // The status is taken again from the open descriptor, so the device and inode kept below
  // describe what was really opened.
  UniqueFd next(openat(directory, actual.c_str(), kDirectoryWalkFlags));
  // Replaced by a link or a file since its status was taken.
  if (!next.valid() || fstat(next.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return Step::kLink;
  }
  KeptDirectory& slot = FreeSlot(directory_id);
  slot.id = next_id_++;
  slot.parent_id = directory_id;
  slot.fd = std::move(next);
  slot.device = status.st_dev;
  slot.inode = status.st_ino;
  slot.last_used = ++clock_;
  slot.host_name = actual;
  // Read from the slot, because the descriptor has been moved out of next.
  directory = slot.fd.get();
  directory_id = slot.id;
  return Step::kDirectory;
}

// Resolves a name in two stages: Enter takes each directory, then FindEntry looks up the leaf.
// host_path, when given, is built alongside, in the host's spelling for what exists and upper case
// for what does not.
Location HostFs::Walk(std::string_view dos_name, std::string* host_path) {
  Location where;
  const Drive* drive = DriveOf(dos_name);
  if (drive == nullptr) {
    where.error = kPathNotFound;
    return where;
  }
  Components components;
  if (const uint16_t error = Split(dos_name, *drive, components); error != 0) {
    where.error = error;
    return where;
  }
  // The subtraction cannot wrap: ends_at_directory is false only right after a name was added, so
  // count is at least 1.
  const size_t directories = components.ends_at_directory ? components.count : components.count - 1;
  if (host_path != nullptr) *host_path = drive->host_root;
  int directory = drive->root.get();
  uint64_t directory_id = drive->root_id;
  bool reachable = true;
  for (size_t i = 0; i < directories; ++i) {
    if (host_path != nullptr) *host_path += '/';
    // Past the first missing directory the host is no longer asked, but the path is still
    // completed. With "Saves" on the host and NEW missing, "\SAVES\NEW\A.TXT" becomes
    // "/srv/c/Saves/NEW/A.TXT", with kPathNotFound.
    if (!reachable) {
      if (host_path != nullptr) AppendUpper(*host_path, components.items[i]);
      continue;
    }
    switch (Enter(directory, directory_id, components.items[i], false, host_path)) {
      case Step::kDirectory:
        break;
      case Step::kLink:
        where.error = kAccessDenied;
        // Returns before confined is set, as a link could lead outside the drive.
        return where;
      case Step::kMissing:
      case Step::kNotDirectory:
        reachable = false;
        break;
    }
  }
  where.confined = true;
  if (!reachable) {
    where.error = kPathNotFound;
    if (host_path != nullptr && !components.ends_at_directory) {
      *host_path += '/';
      AppendUpper(*host_path, components.items[components.count - 1]);
    }
    return where;
  }
  where.parent = directory;
  where.parent_id = directory_id;
  // A name that ends at a directory, such as "\" or "A\.", has no leaf; parent is then the
  // directory itself.
  if (components.ends_at_directory) {
    where.exists = fstat(directory, &where.status) == 0;
    return where;
  }
  const std::string_view last = components.items[components.count - 1];
  Component wanted;
  if (!wanted.Assign(last)) {
    where.error = kFileNotFound;
    return where;
  }
  // A missing leaf sets no error here. It gets the upper-case name a new file would take, and the
  // caller decides whether absence matters.
  if (FindEntry(directory, wanted, where.leaf, where.status)) {
    if (S_ISLNK(where.status.st_mode)) {
      where.error = kAccessDenied;
      where.confined = false;
      return where;
    }
    where.exists = true;
  } else {
    where.leaf = wanted.Upper();
  }
  if (host_path != nullptr) {
    *host_path += '/';
    *host_path += where.leaf.view();
  }
  return where;
}

Location HostFs::Locate(std::string_view dos_name) { return Walk(dos_name, nullptr); }

std::string HostFs::HostPath(std::string_view dos_name) {
  std::string path;
  const Location where = Walk(dos_name, &path);
  // A file or directory that does not exist still has a path; only a bad name, an unmounted drive
  // or a link gives an empty one.
  if (!where.confined) return {};
  return path;
}

uint16_t HostFs::MakeDirectories(std::string_view dos_name) {
  const Drive* drive = DriveOf(dos_name);
  if (drive == nullptr) return kPathNotFound;
  Components components;
  // Split can answer kFileNotFound for a bad last name, but here every component is a directory,
  // so each error becomes kPathNotFound.
  if (const uint16_t error = Split(dos_name, *drive, components); error != 0) return kPathNotFound;
  int directory = drive->root.get();
  uint64_t directory_id = drive->root_id;
  // Directories already present are just entered. Those made before a later failure stay.
  for (size_t i = 0; i < components.count; ++i) {
    switch (Enter(directory, directory_id, components.items[i], true, nullptr)) {
      case Step::kDirectory:
        break;
      // Reached when a name is too long for a Component, or cannot be found even after it was
      // made.
      case Step::kMissing:
        return kPathNotFound;
      case Step::kLink:
      case Step::kNotDirectory:
        return kAccessDenied;
    }
  }
  return 0;
}

// Answers from the kept directories alone, with no host call and no recheck. False means not
// known, not that the file is missing. The leaf keeps the spelling asked for, and the outputs
// count only when the result is true.
bool HostFs::KnownParent(std::string_view dos_name, uint64_t& parent_id, Component& leaf) const {
  const Drive* drive = DriveOf(dos_name);
  if (drive == nullptr) return false;
  Components components;
  if (Split(dos_name, *drive, components) != 0 || components.ends_at_directory) return false;
  uint64_t directory_id = drive->root_id;
  for (size_t i = 0; i + 1 < components.count; ++i) {
    const KeptDirectory* kept = FindKept(directory_id, components.items[i]);
    if (kept == nullptr) return false;
    directory_id = kept->id;
  }
  parent_id = directory_id;
  return leaf.Assign(components.items[components.count - 1]);
}

}  // namespace msdos
