// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/base/output_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "apps/base/errors.h"
#include "apps/base/fd_io.h"
#include "apps/base/signals.h"

namespace quarn_app {

OutputFailure::OutputFailure(const std::filesystem::path& path, const char* action, int error)
    : Failure(path.string() + ": " + action + ": " + std::strerror(error)), error_(error) {}

namespace {

constexpr int kMaxLinksFollowed = 40;  // as the kernel's own limit
constexpr char kTemporarySuffix[] = ".XXXXXX";

OutputFailure SystemError(const std::filesystem::path& path, const char* what) {
  return OutputFailure(path, what, errno);
}

std::filesystem::path DirectoryOf(const std::filesystem::path& path) {
  const std::filesystem::path directory = path.parent_path();
  return directory.empty() ? "." : directory;
}

// Where `path` leads: its symbolic links followed one by one, to the file the
// output replaces; or `path` itself, written in place, when it leads to no
// regular file (a device, FIFO or socket) or through /proc, whose links name
// open descriptors (/dev/stdout) rather than paths. Empty on a link that
// cannot be read, with `error` set.
struct Destination {
  std::filesystem::path path;
  bool in_place = false;
};

Destination Follow(const std::filesystem::path& path, int& error) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return {path, true};
  }
  std::filesystem::path current = path;
  for (int i = 0; i < kMaxLinksFollowed; ++i) {
    if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {current, false};
    std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
    const ssize_t length = ::readlink(current.c_str(), target.data(), PATH_MAX);
    if (length < 0) {
      error = errno;
      return {};
    }
    const std::filesystem::path link(std::string(target.data(), static_cast<size_t>(length)));
    current = link.is_absolute() ? link : current.parent_path() / link;
    if (current.lexically_normal().string().starts_with("/proc/")) return {path, true};
  }
  error = ELOOP;
  return {};
}

Destination Resolve(const std::filesystem::path& path) {
  int error = 0;
  Destination destination = Follow(path, error);
  if (destination.path.empty()) {
    errno = error;
    throw SystemError(path, "cannot follow the symbolic link");
  }
  return destination;
}

int MakeTemporary(const std::filesystem::path& target, std::filesystem::path& name) {
  std::string pattern = (DirectoryOf(target) / TemporaryNameFor(target)).string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) name = pattern;
  return fd;
}

}  // namespace

// "." + the target's name + `suffix`, the name cut so that the whole fits NAME_MAX.
std::string HiddenName(const std::filesystem::path& target, std::string_view suffix) {
  std::string stem = target.filename().string();
  if (1 + stem.size() + suffix.size() > NAME_MAX) stem.resize(NAME_MAX - 1 - suffix.size());
  return "." + stem + std::string(suffix);
}

std::string TemporaryNameFor(const std::filesystem::path& target) {
  return HiddenName(target, kTemporarySuffix);
}

void CheckDirectoryTakesFiles(const std::filesystem::path& directory, const std::string& what,
                              uintmax_t known_bytes) {
  // The only sure test of permission, read-only mounts and file systems that
  // take no files is to make a file, and remove it again.
  std::filesystem::path probe;
  int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) fd = MakeTemporary(directory / "probe", probe);
  if (fd < 0) {
    throw InputError(what + ": cannot create a file in " + directory.string() + ": " +
                     std::strerror(errno));
  }
  ::close(fd);
  if (!probe.empty()) ::unlink(probe.c_str());
  struct statvfs space;
  if (::statvfs(directory.c_str(), &space) == 0 && space.f_blocks > 0) {
    const uintmax_t free_bytes = uintmax_t{space.f_bavail} * space.f_frsize;
    if (free_bytes == 0 || free_bytes < known_bytes) {
      throw InputError(what + ": no room in " + directory.string() + " (" +
                       std::to_string(free_bytes) + " bytes free" +
                       (known_bytes > 0 ? ", " + std::to_string(known_bytes) + " needed" : "") +
                       ")");
    }
  }
}

OutputTarget CheckOutputTarget(const std::filesystem::path& path, std::string_view option,
                               uintmax_t known_bytes) {
  const std::string prefix = std::string(option) + ": ";
  if (path.empty()) throw InputError(prefix + "empty file name");
  int error = 0;
  const Destination destination = Follow(path, error);
  if (destination.path.empty()) {
    throw InputError(prefix + path.string() +
                     ": cannot follow the symbolic link: " + std::strerror(error));
  }
  OutputTarget target{path, destination.path, destination.in_place};
  if (target.in_place) return target;
  const std::string shown =
      path.string() + (target.resolved == path ? "" : " (" + target.resolved.string() + ")");
  struct stat info;
  if (::stat(target.resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw InputError(prefix + shown + " is a directory");
  }
  if (target.resolved.filename().empty() || target.resolved.filename() == "." ||
      target.resolved.filename() == "..") {
    throw InputError(prefix + shown + " is a directory");
  }
  if (target.resolved.filename().string().size() > NAME_MAX) {
    throw InputError(prefix + shown + ": the name is longer than " + std::to_string(NAME_MAX) +
                     " bytes");
  }
  const std::filesystem::path directory = DirectoryOf(target.resolved);
  struct stat directory_info;
  if (::stat(directory.c_str(), &directory_info) != 0) {
    throw InputError(prefix + shown + ": directory " + directory.string() + " does not exist");
  }
  if (!S_ISDIR(directory_info.st_mode)) {
    throw InputError(prefix + shown + ": " + directory.string() + " is not a directory");
  }
  CheckDirectoryTakesFiles(directory, std::string(option) + ": " + shown, known_bytes);
  return target;
}

AtomicOutputFile::AtomicOutputFile(std::filesystem::path path) : path_(std::move(path)) {
  const Destination destination = Resolve(path_);
  target_ = destination.path;
  if (destination.in_place) {
    // A FIFO's open waits for its reader; a signal that does not end the tool
    // must not end the wait either. Appending keeps what others wrote to a
    // shared descriptor such as standard output.
    do {
      fd_ = ::open(target_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw SystemError(path_, "cannot open");
    in_place_ = true;
    return;
  }
  // A file without a name until it is complete: nothing is left behind, however
  // the tool ends.
  fd_ = ::open(DirectoryOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) return;
  // File systems without unnamed files: a hidden temporary name, removed also
  // when a signal ends the tool at once.
  fd_ = MakeTemporary(target_, temporary_);
  if (fd_ < 0) throw SystemError(path_, "cannot create");
  registration_ = RegisterTemporaryFile(temporary_.c_str());
  // mkstemp makes the file private; an output file gets the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

AtomicOutputFile::~AtomicOutputFile() { Discard(); }

void AtomicOutputFile::Discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
  ForgetTemporaryFile(registration_);
  registration_ = -1;
  committed_ = true;
}

void AtomicOutputFile::CloseForCommit() {
  if (fd_ < 0) return;
  const int result = ::close(fd_);
  fd_ = -1;
  if (result != 0) throw SystemError(path_, "cannot write");
}

bool AtomicOutputFile::unnamed() const { return !in_place_ && temporary_.empty(); }

int AtomicOutputFile::LinkUnnamed(const std::filesystem::path& name) const {
  if (::linkat(fd_, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // Without the privilege AT_EMPTY_PATH asks for, the descriptor's entry in /proc.
  char proc_path[64];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd_);
  if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

void AtomicOutputFile::Write(std::span<const uint8_t> bytes) {
  if (fd_ < 0) throw Failure(path_.string() + ": cannot write: the file is closed");
  if (const int error = WriteAll(fd_, bytes); error != 0) {
    errno = error;
    throw SystemError(path_, "cannot write");
  }
}

void AtomicOutputFile::Write(std::string_view text) {
  Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

void AtomicOutputFile::Commit() {
  if (unnamed()) {
    if (fd_ < 0) throw Failure(path_.string() + ": cannot write: the file is closed");
    int error = LinkUnnamed(target_);
    if (error == EEXIST) {
      // Replacing a file takes a name for a moment: a hidden one beside it,
      // renamed over the target at once.
      std::string name;
      for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        const std::string suffix = "." + std::to_string(::getpid()) + "-" + std::to_string(attempt);
        name = (DirectoryOf(target_) / HiddenName(target_, suffix)).string();
        error = LinkUnnamed(name);
      }
      if (error == 0) {
        const int slot = RegisterTemporaryFile(name.c_str());
        if (std::rename(name.c_str(), target_.c_str()) != 0) {
          error = errno;
          ::unlink(name.c_str());
        }
        ForgetTemporaryFile(slot);
      }
    }
    if (error != 0) {
      errno = error;
      throw SystemError(path_, "cannot write");
    }
    CloseForCommit();
    committed_ = true;
    return;
  }
  CloseForCommit();
  if (!temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    throw SystemError(path_, "cannot write");
  }
  ForgetTemporaryFile(registration_);
  registration_ = -1;
  committed_ = true;
}

bool AtomicOutputFile::CommitIfAbsent(const std::filesystem::path& target) {
  if (unnamed()) {
    if (fd_ < 0) throw Failure(target.string() + ": cannot write: the file is closed");
    // A link never replaces what is there.
    const int error = LinkUnnamed(target);
    if (error == EEXIST) return false;
    if (error != 0) {
      errno = error;
      throw SystemError(target, "cannot write");
    }
    path_ = target;
    CloseForCommit();
    committed_ = true;
    return true;
  }
  CloseForCommit();
  if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL) throw SystemError(target, "cannot write");
    // A file system without the no-replace rename: a hard link fails just as surely.
    if (::link(temporary_.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throw SystemError(target, "cannot write");
    }
    ::unlink(temporary_.c_str());
  }
  path_ = target;
  ForgetTemporaryFile(registration_);
  registration_ = -1;
  committed_ = true;
  return true;
}

void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  AtomicOutputFile file(path);
  file.Write(bytes);
  file.Commit();
}

}  // namespace quarn_app
