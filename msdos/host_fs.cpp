#include "msdos/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "msdos/errors.h"

namespace msdos {

namespace {

constexpr char kDosSeparator = '\\';
constexpr char kAltSeparator = '/';
constexpr char kDriveColon = ':';
constexpr int kDirectoryWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool IsSeparator(char c) { return c == kDosSeparator || c == kAltSeparator; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string Upper(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Finds the entry of a directory that a DOS component names: the exact spelling
// first, then any spelling that differs only in case. Never follows a link.
bool FindEntry(int directory, std::string_view component, std::string& actual,
               struct stat& status) {
  const std::string exact(component);
  if (fstatat(directory, exact.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    actual = exact;
    return true;
  }
  const int listing_fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return false;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    close(listing_fd);
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(listing)) {
    if (SameIgnoringCase(entry->d_name, component) &&
        fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      actual = entry->d_name;
      found = true;
      break;
    }
  }
  closedir(listing);
  return found;
}

// Splits a DOS name (after its drive) into components; "." and ".." resolved
// against the starting directory. Returns the DOS error, 0 when well formed.
uint16_t SplitName(std::string_view path, std::vector<std::string>& components,
                   bool& ends_at_directory) {
  if (!path.empty() && IsSeparator(path.front())) components.clear();
  ends_at_directory = true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::string_view piece = path.substr(start, end - start);
    const bool last = end >= path.size();
    if (piece.empty() || piece == ".") {
      ends_at_directory = true;
    } else if (piece == "..") {
      if (components.empty()) return kPathNotFound;
      components.pop_back();
      ends_at_directory = true;
    } else {
      for (const char c : piece) {
        if (IsForbiddenNameCharacter(static_cast<unsigned char>(c))) {
          return last ? kFileNotFound : kPathNotFound;
        }
      }
      components.emplace_back(piece);
      ends_at_directory = false;
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool IsForbiddenNameCharacter(unsigned char c) {
  if (c < 0x20) return true;
  return std::strchr("*?\"<>|:+,;=[]", c) != nullptr;
}

int HostFs::DriveIndex(char letter) {
  const char upper = AsciiUpper(letter);
  if (upper < 'A' || upper > 'Z') return -1;
  return upper - 'A';
}

void HostFs::Mount(char letter, const std::filesystem::path& host_directory) {
  const int index = DriveIndex(letter);
  if (index < 0) throw std::invalid_argument("no drive letter: " + std::string(1, letter));
  UniqueFd root(open(host_directory.c_str(), kDirectoryWalkFlags & ~O_NOFOLLOW));
  if (!root.valid()) {
    throw std::invalid_argument("cannot mount " + host_directory.string() + ": " +
                                std::strerror(errno));
  }
  Drive& drive = drives_[static_cast<size_t>(index)];
  drive.root = std::move(root);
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
  std::vector<std::string> components;
  bool ends_at_directory = false;
  std::string absolute(1, kDosSeparator);
  absolute += directory;
  if (SplitName(absolute, components, ends_at_directory) != 0) {
    throw std::invalid_argument("not a directory name: " + std::string(directory));
  }
  current_drive_ = DriveIndex(letter);
  drives_[static_cast<size_t>(current_drive_)].current_directory = std::move(components);
}

Location HostFs::Locate(std::string_view dos_name) const {
  Location where;
  int index = current_drive_;
  if (dos_name.size() >= 2 && dos_name[1] == kDriveColon && DriveIndex(dos_name[0]) >= 0) {
    index = DriveIndex(dos_name[0]);
    dos_name.remove_prefix(2);
  }
  const Drive& drive = drives_[static_cast<size_t>(index)];
  if (!drive.root.valid()) {
    where.error = kPathNotFound;
    return where;
  }
  std::vector<std::string> components = drive.current_directory;
  bool ends_at_directory = false;
  if (const uint16_t error = SplitName(dos_name, components, ends_at_directory); error != 0) {
    where.error = error;
    return where;
  }

  const size_t directories = ends_at_directory ? components.size() : components.size() - 1;
  where.host_path = drive.host_root;
  UniqueFd walked;
  int directory = drive.root.get();
  bool reachable = true;
  std::string actual;
  struct stat status {};
  for (size_t i = 0; i < directories; ++i) {
    where.host_path += '/';
    if (reachable && FindEntry(directory, components[i], actual, status)) {
      if (S_ISLNK(status.st_mode)) {
        where.error = kAccessDenied;
        return where;
      }
      where.host_path += actual;
      if (S_ISDIR(status.st_mode)) {
        UniqueFd next(openat(directory, actual.c_str(), kDirectoryWalkFlags));
        if (next.valid()) {
          walked = std::move(next);
          directory = walked.get();
          continue;
        }
      }
      reachable = false;
      continue;
    }
    reachable = false;
    where.host_path += Upper(components[i]);
  }
  where.confined = true;
  if (!reachable) {
    where.error = kPathNotFound;
    if (!ends_at_directory) where.host_path += '/' + Upper(components.back());
    return where;
  }
  where.parent = directory;
  where.owned_parent = std::move(walked);
  if (ends_at_directory) {
    where.exists = fstat(directory, &where.status) == 0;
    return where;
  }
  where.host_path += '/';
  if (FindEntry(directory, components.back(), actual, status)) {
    if (S_ISLNK(status.st_mode)) {
      where.error = kAccessDenied;
      where.confined = false;
      return where;
    }
    where.exists = true;
    where.status = status;
    where.leaf = actual;
  } else {
    where.leaf = Upper(components.back());
  }
  where.host_path += where.leaf;
  return where;
}

}  // namespace msdos
