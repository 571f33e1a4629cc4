/*
 * Writes output files so that the target name never shows a half-written file. The bytes go to a
 * hidden temporary file in the target's directory, which is closed and then renamed into place by
 * Commit or CommitIfAbsent. All writing has to come before the first commit, because committing
 * closes the descriptor. An object destroyed without a successful commit removes its temporary
 * file.
 */
#include "apps/output_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "apps/errors.h"

namespace quarn_app {

namespace {

// Reads errno, so it has to be called right after the call that failed.
std::string SystemError(const std::filesystem::path& path, const char* what) {
  return path.string() + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

AtomicOutputFile::AtomicOutputFile(std::filesystem::path path) : path_(std::move(path)) {
  std::filesystem::path directory = path_.parent_path();
  if (directory.empty()) directory = ".";
  // The temporary file sits beside the target because a rename cannot cross file systems. mkstemp
  // fills in the X's in place, hence the writable, zero-terminated copy.
  std::string pattern = (directory / ("." + path_.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ < 0) throw Failure(SystemError(path_, "cannot create"));
  temporary_ = name.data();
  // mkstemp makes the file private; an output file gets the usual permissions.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so the old value is put back at once. With a mask of
  // 022 the file gets 0666 & ~022 = 0644.
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

AtomicOutputFile::~AtomicOutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

// Some file systems report a failed write only at close, so the result is checked before the
// rename. fd_ is cleared first to keep the destructor from closing it again, and a repeated call
// does nothing, which lets CommitIfAbsent be retried.
void AtomicOutputFile::CloseForCommit() {
  if (fd_ < 0) return;
  const int result = ::close(fd_);
  fd_ = -1;
  if (result != 0) throw Failure(SystemError(path_, "cannot write"));
}

void AtomicOutputFile::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw Failure(SystemError(path_, "cannot write"));
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
}

void AtomicOutputFile::Write(std::string_view text) {
  Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Replaces an existing target in one step.
void AtomicOutputFile::Commit() {
  CloseForCommit();
  if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    throw Failure(SystemError(path_, "cannot write"));
  }
  committed_ = true;
}

// Returns false when `target` is taken and keeps the temporary file, so the caller can try again
// with another name.
bool AtomicOutputFile::CommitIfAbsent(const std::filesystem::path& target) {
  CloseForCommit();
  if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return false;
    if (errno != EINVAL) throw Failure(SystemError(target, "cannot write"));
    // A file system without the no-replace rename: a hard link fails just as surely.
    if (::link(temporary_.c_str(), target.c_str()) != 0) {
      if (errno == EEXIST) return false;
      throw Failure(SystemError(target, "cannot write"));
    }
    ::unlink(temporary_.c_str());
  }
  // path() now names the file that was really made, which may differ from the one given at
  // construction.
  path_ = target;
  committed_ = true;
  return true;
}

// If writing fails, the exception leaves any earlier file at `path` unchanged.
void WriteFileAtomically(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  AtomicOutputFile file(path);
  file.Write(bytes);
  file.Commit();
}

}  // namespace quarn_app
