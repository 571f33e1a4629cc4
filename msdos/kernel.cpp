// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "msdos/errors.h"

namespace msdos {

namespace {

// DOS marks blocks it holds for itself (and blocks mid-way through a load) with
// owner 0008h.
constexpr uint16_t kSystemOwner = 0x0008;
constexpr uint8_t kConsoleEntry = 0;
constexpr uint8_t kAuxEntry = 1;
constexpr uint8_t kPrinterEntry = 2;
// Handles 0-2 (stdin, stdout, stderr) are the console, 3 aux, 4 the printer.
constexpr std::array<uint8_t, 5> kPredefinedHandles = {kConsoleEntry, kConsoleEntry, kConsoleEntry,
                                                       kAuxEntry, kPrinterEntry};
constexpr uint8_t kIntOpcode = 0xCD;
constexpr uint8_t kRetfOpcode = 0xCB;
constexpr uint8_t kCarriageReturn = 0x0D;
constexpr uint16_t kEnvironmentPathMarker = 0x0001;
constexpr size_t kCopyChunkBytes = 4096;
// The owner's write bit alone decides whether DOS sees a file as read-only, while making a file
// read-only clears the write bits of group and others too.
constexpr mode_t kOwnerWrite = S_IWUSR;
constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t kNewFileMode = 0644;
// O_NOFOLLOW refuses a link put in the file's place, O_NONBLOCK keeps the open of a FIFO from
// waiting for its other end, O_NOCTTY keeps a terminal from becoming the controlling one, and
// O_CLOEXEC keeps the descriptor out of programs the host process starts.
constexpr int kHostFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Rounds up to whole 16-byte paragraphs: 16 bytes take 1, 17 take 2, and 0 take none.
uint16_t Paragraphs(size_t bytes) { return static_cast<uint16_t>((bytes + 15) / 16); }

// The caller says what a missing entry means. Opening an existing file passes kFileNotFound;
// creating one passes kPathNotFound, since there the file itself may be absent and only its
// directory can be at fault. Errors without a case of their own become kAccessDenied.
uint16_t ErrnoToDos(int error, uint16_t missing) {
  switch (error) {
    case ENOENT:
      return missing;
    case ENOTDIR:
      return kPathNotFound;
    default:
      return kAccessDenied;
  }
}

bool IsReadOnly(const struct stat& status) { return (status.st_mode & kOwnerWrite) == 0; }

bool Same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
// Strictly later: equal times give false, which StillAsSeen needs to accept a change at the very
// moment of its bounds.
bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}
timespec Clock(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return now;
}
// The coarse clock is cheap to read but advances in steps of some milliseconds, so it suits the
// age of a walk and not fine timing.
int64_t MonotonicNanoseconds() {
  const timespec now = Clock(CLOCK_MONOTONIC_COARSE);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

Kernel::Kernel(pc::Machine& machine) : machine_(machine) {
  // Open system files hold pointers into this vector. With the full capacity reserved, and
  // FreeHostFile adding no slot beyond it, the elements do not move.
  host_files_.reserve(kHostFileSlots);
  faults_.fail_calls.machine_ = &machine;
  // The arena starts as one free block, marked as the last. Its size leaves out the one paragraph
  // that its own header takes.
  WriteMcb({kFirstMcbSegment, kMcbLast, 0,
            static_cast<uint16_t>(kArenaEndSegment - kFirstMcbSegment - 1)});
  files_[kConsoleEntry].kind = FileKind::kConsole;
  files_[kAuxEntry].kind = FileKind::kAux;
  files_[kPrinterEntry].kind = FileKind::kPrinter;

  // The shell: a PSP of its own, its own parent, no environment.
  const MemoryResult block = Allocate(kPspParagraphs, kSystemOwner);
  // A PSP owns its own block, but its segment is known only after the allocation. The block is
  // therefore taken for the system first, and its header is then rewritten with the new owner.
  root_psp_ = block.segment;
  WriteMcb({static_cast<uint16_t>(root_psp_ - 1), ReadMcb(root_psp_ - 1).type, root_psp_,
            kPspParagraphs});
  // Parent and PSP are the same here, which makes CreateProcess hand out the predefined handles
  // instead of inherited ones.
  Process& root = CreateProcess(root_psp_, root_psp_, 0);
  WritePsp(root, static_cast<uint16_t>(root_psp_ + kPspParagraphs));
  SetCurrentPsp(root_psp_);
}

Kernel::~Kernel() {
  // Resident programs still have entries here, and their routines are still placed in the machine.
  // The machine must therefore outlive the kernel.
  for (const auto& [psp, process] : processes_) {
    for (const pc::FarPtr address : process.routines) machine_.RemoveRoutine(address);
  }
}

void Kernel::SetHandleLimit(uint16_t handles) {
  if (handles == 0 || handles > kMaxHandleLimit) {
    throw std::invalid_argument("handle limit out of range: " + std::to_string(handles));
  }
  for (auto& [psp, process] : processes_) {
    // Lowering the limit closes the handles that fall outside it, in each process: going from 40
    // to 20 releases 20 to 39. When the limit is raised the loop does not run.
    for (uint16_t h = handles; h < handle_limit_; ++h) {
      if (process.handles[h] != kUnusedHandle) ReleaseEntry(process.handles[h]);
      process.handles[h] = kUnusedHandle;
    }
  }
  handle_limit_ = handles;
  // The PSP tables follow the new limit, so this comes after it is set: SyncPspHandles marks table
  // slots at or above the limit as unused.
  for (const auto& [psp, process] : processes_) SyncPspHandles(process);
  machine_.NoteChange();
}

std::vector<uint8_t> Kernel::TakeStandardOutput() {
  // Swapping hands over the collected bytes without a copy and leaves an empty buffer, so output
  // is not returned twice.
  std::vector<uint8_t> taken;
  taken.swap(stdout_buffer_);
  return taken;
}

// --- handles ---------------------------------------------------------------

uint16_t Kernel::ReserveHandle(uint16_t& handle, uint8_t& entry) {
  // Finds the lowest free handle and the lowest free system file entry but marks neither as taken.
  // BindHandle does that, so a caller that fails in between has nothing to undo.
  Process* process = current();
  if (faults_.no_free_handle || process == nullptr) return kTooManyOpenFiles;
  handle = 0;
  while (handle < handle_limit_ && process->handles[handle] != kUnusedHandle) ++handle;
  if (handle == handle_limit_) return kTooManyOpenFiles;
  entry = 0;
  while (entry < kSystemFileEntries && files_[entry].kind != FileKind::kFree) ++entry;
  if (entry == kSystemFileEntries) return kTooManyOpenFiles;
  return 0;
}

// The last step of an open or create: takes the handle and entry that ReserveHandle found. A
// current process must exist and the entry must still be free, since its old contents are
// overwritten.
CallResult Kernel::BindHandle(uint16_t handle, uint8_t entry, HostFile& host, uint8_t access) {
  SystemFile& file = files_[entry];
  file.kind = FileKind::kFile;
  file.access = access;
  file.references = 1;
  file.host = &host;
  // The reader stays null on a write-only entry, although host is set; KeepReadAnswer takes its
  // file through this pointer.
  file.reader = access == kWriteAccess ? nullptr : &host;
  // Until this count rises the slot looks unused, and FreeHostFile or ReleaseHostFile could close
  // it. Nothing that calls them may come between getting the host file and binding it.
  ++host.users;
  file.position = 0;
  current()->handles[handle] = entry;
  SyncPspHandle(*current(), handle);
  return CallResult::Ok(handle);
}

// Drops one handle's hold on a shared entry. Only the last one frees it, so a file that a child
// inherited stays open in the parent when the child ends. Device entries keep their kind even at 0
// references, so they are not given to a file.
void Kernel::ReleaseEntry(uint8_t entry) {
  SystemFile& file = files_[entry];
  if (file.references > 0) --file.references;
  if (file.references == 0 && file.kind == FileKind::kFile) {
    ReleaseHostFile(*file.host);
    file.host = nullptr;
    file.reader = nullptr;
    file.kind = FileKind::kFree;
  }
}

void Kernel::SyncPspHandle(const Process& process, uint16_t handle) {
  // The PSP's table has room for kPspTableHandles bytes. Handles above that live in the process
  // alone, and writing them would overrun the table.
  if (handle >= kPspTableHandles) return;
  machine_.WriteByte({process.psp, static_cast<uint16_t>(kPspJobFileTableOffset + handle)},
                     process.handles[handle]);
}

void Kernel::SyncPspHandles(const Process& process) {
  for (uint16_t h = 0; h < kPspTableHandles; ++h) {
    const uint8_t entry = h < handle_limit_ ? process.handles[h] : kUnusedHandle;
    machine_.WriteByte({process.psp, static_cast<uint16_t>(kPspJobFileTableOffset + h)}, entry);
  }
}

// --- host files ------------------------------------------------------------

std::span<Kernel::HostFile> Kernel::HostFilesInUse() { return host_files_; }

// Files are matched by device and inode, not by name. A slot without a descriptor is skipped,
// because its old inode number may since have been given to another file; an open descriptor keeps
// the number from being reused.
Kernel::HostFile* Kernel::KeptHostFile(const struct stat& status) {
  for (HostFile& host : HostFilesInUse()) {
    if (host.fd.valid() && host.device == status.st_dev && host.inode == status.st_ino) {
      return &host;
    }
  }
  return nullptr;
}

// A slot without a file, or the kept closed file used longest ago. There are
// more slots than system file entries, so one is always free of users.
Kernel::HostFile& Kernel::FreeHostFile() {
  HostFile* oldest = nullptr;
  for (HostFile& host : HostFilesInUse()) {
    if (!host.fd.valid()) return host;
    if (host.users == 0 && (oldest == nullptr || host.last_used < oldest->last_used)) {
      oldest = &host;
    }
  }
  // The order spares kept files: an empty slot is reused first, then a new one is added while
  // there is room, and only then is a kept file closed. The slot returned may hold stale fields,
  // which the caller has to fill in.
  if (host_files_.size() < kHostFileSlots) return host_files_.emplace_back();
  oldest->fd.Reset();
  return *oldest;
}

// When the last user leaves, the descriptor stays open for a later open of the same file. The new
// stamp makes this file the most recent, so if too many closed files are kept, the one used
// longest ago loses its descriptor.
void Kernel::ReleaseHostFile(HostFile& host) {
  if (host.users > 0) --host.users;
  if (host.users > 0) return;
  host.last_used = ++host_clock_;
  uint16_t kept = 0;
  HostFile* oldest = nullptr;
  for (HostFile& other : HostFilesInUse()) {
    if (!other.fd.valid() || other.users != 0) continue;
    ++kept;
    if (oldest == nullptr || other.last_used < oldest->last_used) oldest = &other;
  }
  if (kept > kKeptClosedFiles) oldest->fd.Reset();
}

void Kernel::ForgetHostFile(const struct stat& status) {
  HostFile* host = KeptHostFile(status);
  if (host == nullptr) return;
  // Directory ids start at 1, so 0 matches no directory and the file can no longer be found by
  // name. Handles still open on it go on working, since the host keeps a deleted file's data until
  // its last descriptor is closed.
  host->parent_id = 0;
  if (host->users == 0) host->fd.Reset();
}

// Turns a walked name into a host file, reusing the kept descriptor when it allows the access
// asked for. Returns nullptr with error set on failure. The result has not been counted as used
// yet; BindHandle does that.
Kernel::HostFile* Kernel::AcquireHostFile(const Location& where, bool writable, uint16_t& error) {
  HostFile* kept = KeptHostFile(where.status);
  struct stat seen = where.status;
  if (kept == nullptr || (writable && !kept->writable)) {
    // Opened without following a link and without waiting for a device; what
    // was opened is checked, not what the name showed a moment before.
    UniqueFd fd(
        openat(where.parent, where.leaf.c_str(), (writable ? O_RDWR : O_RDONLY) | kHostFileFlags));
    if (!fd.valid()) {
      error = ErrnoToDos(errno, kFileNotFound);
      return nullptr;
    }
    struct stat status {};
    // The limits are checked on the descriptor itself. A file with a second link is refused for
    // writing, since the other name may lie outside the drive.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > kLargestFileBytes ||
        (writable && (status.st_nlink != 1 || IsReadOnly(status)))) {
      error = kAccessDenied;
      return nullptr;
    }
    seen = status;
    // Looked up again by what was really opened, because the name may have come to lead to another
    // file since the walk. If that file is kept and already has the access needed, the new
    // descriptor is closed on return.
    kept = KeptHostFile(status);
    if (kept == nullptr) {
      kept = &FreeHostFile();
      kept->device = status.st_dev;
      kept->inode = status.st_ino;
      kept->fd = std::move(fd);
      kept->writable = writable;
    } else if (writable && !kept->writable) {
      // The handles already open on it read through the new descriptor as well.
      kept->fd = std::move(fd);
      kept->writable = true;
    }
  }
  kept->size = static_cast<uint64_t>(seen.st_size);
  Claim(*kept, where);
  // Walked by name: what it holds is read afresh.
  kept->window_bytes = 0;
  Seen(*kept, seen, true);
  return kept;
}

void Kernel::Claim(HostFile& host, const Location& where) {
  // One kept file per name: another that had it was replaced behind our back.
  for (HostFile& other : HostFilesInUse()) {
    if (&other != &host && other.parent_id == where.parent_id &&
        SameIgnoringCase(other.name.view(), where.leaf.view())) {
      other.parent_id = 0;
    }
  }
  // The name is stored as directory id and host spelling, the pair by which TrustedHostFile and
  // FileBytes find the file without walking to it.
  host.parent_id = where.parent_id;
  host.name = where.leaf;
  host.last_used = ++host_clock_;
}

// Takes a status as the new baseline for StillAsSeen and marks the file as checked in this epoch.
void Kernel::Seen(HostFile& host, const struct stat& status, bool walked) {
  host.seen_change = status.st_ctim;
  host.written_since_seen = false;
  host.checked_epoch = host_epoch_;
  // Only a walk by name renews this time. Were a status check to renew it too, a file opened often
  // would put off its next full walk without end.
  if (walked) host.walked_at = MonotonicNanoseconds();
}

// Judges from a descriptor's status whether the file can still be used without a walk. A deleted
// file has a link count of 0 and fails the first test, as does one whose size differs from the
// size kept.
bool Kernel::StillAsSeen(const HostFile& host, const struct stat& status, bool writable) const {
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1 ||
      static_cast<uint64_t>(status.st_size) != host.size || (writable && IsReadOnly(status))) {
    return false;
  }
  // With no write of our own since the baseline, the status time must match it exactly. After one
  // it must lie between the baseline and that write: seen at 10 and written at 12, a change at 11
  // passes and one at 13 does not.
  if (!host.written_since_seen) return Same(status.st_ctim, host.seen_change);
  // Since the stand-in's own write only writes may have changed it (a write
  // sets both times alike; a rename, link or mode change only the status
  // time), and none after it.
  return Same(status.st_mtim, status.st_ctim) && !Later(host.seen_change, status.st_ctim) &&
         !Later(status.st_ctim, host.written_at);
}

// Finds a file by name without walking to it. A null result is no error: it means that nothing
// certain is known, and the caller has to walk the name.
Kernel::HostFile* Kernel::TrustedHostFile(std::string_view name, bool writable) {
  if (!epochs_) return nullptr;
  uint64_t parent_id = 0;
  Component leaf;
  if (!fs_.KnownParent(name, parent_id, leaf)) return nullptr;
  HostFile* found = nullptr;
  for (HostFile& host : HostFilesInUse()) {
    if (host.fd.valid() && host.parent_id == parent_id &&
        SameIgnoringCase(host.name.view(), leaf.view())) {
      found = &host;
      break;
    }
  }
  // A descriptor opened for reading cannot serve a writer, so that case goes back to the walk,
  // where AcquireHostFile reopens the file.
  if (found == nullptr || (writable && !found->writable)) return nullptr;
  // Within one epoch a single check is enough and no host call is made. In a later epoch a status
  // call on the descriptor will do, until the last walk is kFullCheckNanoseconds old.
  if (found->checked_epoch != host_epoch_) {
    if (MonotonicNanoseconds() - found->walked_at >= kFullCheckNanoseconds) return nullptr;
    struct stat status {};
    if (fstat(found->fd.get(), &status) != 0 || !StillAsSeen(*found, status, writable)) {
      return nullptr;
    }
    Seen(*found, status, false);
  }
  // Marks the file as recently used, so that it is not the next one closed to make room.
  found->last_used = ++host_clock_;
  return found;
}

// Keeps the shared read window in step with a write. A write that starts inside the window or
// right at its end, and fits the buffer, is copied in: with bytes 0 to 99 held, 50 bytes at 100
// make the window 150 long. One that overlaps in another way empties it, and one that lies clear
// of it changes nothing.
void Kernel::Wrote(HostFile& host, uint32_t position, const uint8_t* bytes, uint32_t count) {
  const uint64_t start = host.window_start;
  const uint64_t end = start + host.window_bytes;
  if (count == 0) {
    // A cut: the caller has shortened the window.
  } else if (host.window && position >= start && position <= end &&
             uint64_t{position} + count - start <= kReadBufferBytes) {
    std::memcpy(host.window.get() + (position - start), bytes, count);
    host.window_bytes =
        std::max(host.window_bytes, static_cast<uint32_t>(uint64_t{position} + count - start));
  } else if (position < end && uint64_t{position} + count > start) {
    host.window_bytes = 0;
  }
  // The write moves the file's times, so StillAsSeen must no longer ask for an exact match with
  // the baseline. The clock is read after the host's write, which makes it the upper bound.
  host.written_since_seen = true;
  host.written_at = Clock(CLOCK_REALTIME);
}

// --- files -----------------------------------------------------------------

uint16_t Kernel::ReserveAndLocate(std::string_view name, uint16_t& handle, uint8_t& entry,
                                  Location& where) {
  // The handle comes first, so a program with no handle left is told so even when the name is bad
  // as well.
  if (const uint16_t error = ReserveHandle(handle, entry); error != 0) return error;
  where = fs_.Locate(name);
  if (where.error != 0) return where.error;
  // An empty leaf means that the name ends at a directory, which cannot be opened or created as a
  // file.
  if (where.leaf.empty()) return kPathNotFound;
  return 0;
}

CallResult Kernel::Create(std::string_view name, uint16_t attribute) {
  uint16_t handle = 0;
  uint8_t entry = 0;
  Location where;
  if (const uint16_t error = ReserveAndLocate(name, handle, entry, where); error != 0) {
    return CallResult::Fail(error);
  }
  // Truncating a file with another name elsewhere, or a device, would reach past the drive.
  if (where.exists &&
      (!S_ISREG(where.status.st_mode) || IsReadOnly(where.status) || where.status.st_nlink != 1)) {
    // Refused before any descriptor is touched, so the existing file keeps its contents.
    return CallResult::Fail(kAccessDenied);
  }
  const bool read_only = (attribute & kReadOnlyAttribute) != 0;
  // A kept writable descriptor saves the open below. One opened for reading only is replaced,
  // since it could not cut the file.
  HostFile* host = where.exists ? KeptHostFile(where.status) : nullptr;
  struct stat seen = where.status;
  if (host == nullptr || !host->writable) {
    // Created without O_TRUNC: the file is checked before anything is cut.
    UniqueFd fd(openat(where.parent, where.leaf.c_str(), O_RDWR | O_CREAT | kHostFileFlags,
                       read_only ? kNewFileMode & ~kAnyWrite : kNewFileMode));
    if (!fd.valid()) return CallResult::Fail(ErrnoToDos(errno, kPathNotFound));
    struct stat status {};
    // Checked again on the descriptor, because the entry may have changed since the walk and the
    // cut below cannot be taken back.
    if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
      return CallResult::Fail(kAccessDenied);
    }
    host = KeptHostFile(status);
    if (host == nullptr) host = &FreeHostFile();
    // If the slot already holds this file, read-only until now, the handles open on it go over to
    // the new descriptor too.
    host->fd = std::move(fd);
    host->writable = true;
    host->device = status.st_dev;
    host->inode = status.st_ino;
    host->size = static_cast<uint64_t>(status.st_size);
    seen = status;
  }
  if (host->size > 0 || where.exists) {
    // The slot is not bound yet, so a failure here leaves the handle and the system file entry
    // free.
    if (ftruncate(host->fd.get(), 0) != 0) return CallResult::Fail(kAccessDenied);
  }
  if (where.exists) {
    // The space of the old contents returns to the simulated free space before anything new is
    // written.
    GiveBackDiskSpace(static_cast<uint64_t>(where.status.st_size));
    // The mask drops the file type and keeps the permission and special bits. Taking away write
    // permission does not affect the descriptor already open, so the program can still fill a file
    // it creates as read-only.
    const mode_t mode = where.status.st_mode & 07777;
    fchmod(host->fd.get(), read_only ? mode & ~kAnyWrite : mode | kOwnerWrite);
  }
  // The host file is empty now. Other handles share this record, so they see the new size and do
  // not read old bytes from the window.
  host->size = 0;
  host->window_bytes = 0;
  Claim(*host, where);
  Seen(*host, seen, true);
  // Cut and its mode set since that status: the next epoch looks again.
  host->written_since_seen = true;
  host->written_at = Clock(CLOCK_REALTIME);
  return BindHandle(handle, entry, *host, kReadWriteAccess);
}

CallResult Kernel::Open(std::string_view name, uint8_t access) {
  // Only the low three bits choose the access: 42h gives 2, read and write. Values 3 to 7 are
  // refused below.
  const uint8_t mode = access & kAccessModeMask;
  if (mode > kReadWriteAccess) return CallResult::Fail(kInvalidAccessCode);
  const bool writable = mode != kReadAccess;
  uint16_t handle = 0;
  uint8_t entry = 0;
  // The quick path makes at most one host call. The file is known to exist here, so running out of
  // handles is the one error left.
  if (HostFile* trusted = TrustedHostFile(name, writable)) {
    if (const uint16_t error = ReserveHandle(handle, entry); error != 0) {
      return CallResult::Fail(error);
    }
    return BindHandle(handle, entry, *trusted, mode);
  }
  Location where;
  if (const uint16_t error = ReserveAndLocate(name, handle, entry, where); error != 0) {
    return CallResult::Fail(error);
  }
  if (!where.exists) return CallResult::Fail(kFileNotFound);
  // Only regular files are DOS files: a directory, a FIFO or a device node is
  // refused, so that no read waits on the host or runs without end.
  if (!S_ISREG(where.status.st_mode) ||
      static_cast<uint64_t>(where.status.st_size) > kLargestFileBytes) {
    return CallResult::Fail(kAccessDenied);
  }
  // Reading a file with several links is allowed, but writing through one of them would change the
  // file under its other names as well.
  if (writable && (IsReadOnly(where.status) || where.status.st_nlink != 1)) {
    return CallResult::Fail(kAccessDenied);
  }
  uint16_t error = 0;
  HostFile* host = AcquireHostFile(where, writable, error);
  if (host == nullptr) return CallResult::Fail(error);
  return BindHandle(handle, entry, *host, mode);
}

uint16_t Kernel::Close(uint16_t handle) {
  // The handle is cleared before its entry is released, so the process does not point at an entry
  // that may already be free. Device handles can be closed too.
  if (FileOf(handle) == nullptr) return kInvalidHandle;
  Process& process = *current();
  const uint8_t entry = process.handles[handle];
  process.handles[handle] = kUnusedHandle;
  SyncPspHandle(process, handle);
  ReleaseEntry(entry);
  return 0;
}

void Kernel::KeepReadAnswer(const pc::Registers& r) {
  // A longer read is not kept, and the answer kept before it stays in place.
  if (r.cx > kLongestKeptRead) return;
  // Called only after a read was served from the window, so the handle is valid and the reader is
  // set. The answer holds raw pointers to the file position, the window and the program's buffer;
  // the change count stored with them tells when they are out of date.
  SystemFile& file = *FileOf(r.bx);
  const HostFile& host = *file.reader;
  read_answer_ = {machine_.changes(),
                  &file.position,
                  host.window.get(),
                  machine_.memory().data() + r.ds_dx().Linear(),
                  host.window_start,
                  host.window_bytes - r.cx,
                  r.bx,
                  r.cx,
                  r.dx,
                  r.ds};
}

CallResult Kernel::ReadOutsideWindow(uint16_t handle, pc::FarPtr buffer, uint16_t count) {
  SystemFile* file = FileOf(handle);
  // The order decides which error wins: a bad handle first, then a handle opened for writing only,
  // and only then the kind of file.
  if (file == nullptr) return CallResult::Fail(kInvalidHandle);
  if (file->access == kWriteAccess) return CallResult::Fail(kAccessDenied);
  // No keyboard in the model: the console and the other devices are at their end.
  if (file->kind != FileKind::kFile) return CallResult::Ok(0);
  const uint32_t done = ReadFile(*file, buffer, count);
  // A count fits in 16 bits, so all ones in 32 bits cannot be mistaken for a number of bytes read.
  if (done == std::numeric_limits<uint32_t>::max()) return CallResult::Fail(kAccessDenied);
  return CallResult::Ok(static_cast<uint16_t>(done));
}

// Copies from the file's window, refilling it at the pointer when the pointer
// leaves it; nothing is read past the size the stand-in keeps. Returns the bytes
// copied, or all ones on a host error.
uint32_t Kernel::ReadFile(SystemFile& file, pc::FarPtr buffer, uint16_t count) {
  HostFile& host = *file.host;
  const uint64_t size = host.size;
  if (file.position >= size) return 0;
  // Cut to what is left of the file: 100 bytes asked for at position 950 of a 1000-byte file give
  // 50.
  const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(count, size - file.position));
  uint32_t done = 0;
  while (done < wanted) {
    // The subtraction is unsigned, so one comparison covers both sides. A position before the
    // window wraps round to a huge number: 100 - 4096 gives 4294963296 + 4, far beyond any window
    // length.
    const uint32_t skip = file.position - host.window_start;
    if (skip < host.window_bytes) {
      const uint32_t take = std::min(wanted - done, host.window_bytes - skip);
      machine_.WriteBlock(buffer + static_cast<uint16_t>(done), {host.window.get() + skip, take});
      done += take;
      file.position += take;
      continue;
    }
    if (!host.window) host.window = std::make_unique<uint8_t[]>(kReadBufferBytes);
    const auto fill =
        static_cast<size_t>(std::min<uint64_t>(kReadBufferBytes, size - file.position));
    const ssize_t got = pread(host.fd.get(), host.window.get(), fill, file.position);
    // An error after some bytes were copied is reported as a short read. The file pointer has
    // already moved past those bytes, so a later read goes on from there.
    if (got < 0) return done == 0 ? std::numeric_limits<uint32_t>::max() : done;
    host.window_start = file.position;
    host.window_bytes = static_cast<uint32_t>(got);
    // Shorter on the host than the stand-in knew: cut by someone else.
    if (got == 0) break;
  }
  return done;
}

CallResult Kernel::Write(uint16_t handle, pc::FarPtr data, uint16_t count) {
  SystemFile* file = FileOf(handle);
  if (file == nullptr) return CallResult::Fail(kInvalidHandle);
  // Tested before the kind of file, so a device entry too must allow writing.
  if (file->access == kReadAccess) return CallResult::Fail(kAccessDenied);
  switch (file->kind) {
    case FileKind::kConsole:
      return WriteConsole(data, count);
    case FileKind::kFile:
      return WriteFile(*file, data, count);
    default:
      return CallResult::Ok(count);  // aux and printer take everything
  }
}

CallResult Kernel::WriteConsole(pc::FarPtr data, uint16_t count) {
  // The data goes out in pieces through a fixed buffer, so a sink may be called several times for
  // one DOS write. The bytes it gets are valid only during that call, as the next piece overwrites
  // them.
  uint8_t chunk[kCopyChunkBytes];
  for (uint32_t done = 0; done < count;) {
    const uint32_t piece = std::min<uint32_t>(count - done, kCopyChunkBytes);
    machine_.ReadBlock(data + static_cast<uint16_t>(done), {chunk, piece});
    const std::span<const uint8_t> bytes{chunk, piece};
    if (stdout_sink_) {
      stdout_sink_(bytes);
    } else {
      stdout_buffer_.insert(stdout_buffer_.end(), bytes.begin(), bytes.end());
    }
    done += piece;
  }
  return CallResult::Ok(count);
}

CallResult Kernel::WriteFile(SystemFile& file, pc::FarPtr data, uint16_t count) {
  HostFile& host = *file.host;
  const uint64_t size = host.size;
  std::optional<uint64_t>& free_bytes = faults_.disk_free_bytes;
  if (count == 0) {
    // DOS truncates (or extends) the file at the pointer on a write of 0 bytes.
    const uint64_t target = file.position;
    // An extension that does not fit the simulated disk is refused whole and reported as 0 bytes,
    // with the file left as it was.
    if (target > size && free_bytes && target - size > *free_bytes) return CallResult::Ok(0);
    if (ftruncate(host.fd.get(), static_cast<off_t>(target)) != 0) {
      return CallResult::Fail(kAccessDenied);
    }
    if (target < size) GiveBackDiskSpace(size - target);
    if (target > size && free_bytes) *free_bytes -= target - size;
    host.size = target;
    // The window is cut with the file, or bytes past the new end could be read after the file
    // grows again. A window from 1000 with 500 bytes, cut at 1200, keeps 200; cut at 900 it keeps
    // none.
    if (target < uint64_t{host.window_start} + host.window_bytes) {
      host.window_bytes =
          target > host.window_start ? static_cast<uint32_t>(target - host.window_start) : 0;
    }
    Wrote(host, file.position, nullptr, 0);
    return CallResult::Ok(0);
  }
  // On a full disk DOS stores what fits and reports the shorter count; a file
  // ends where a 32-bit position does.
  uint64_t end_limit = kLargestFileBytes;
  // Only growth uses up space, so overwriting works on a full disk. With size 100, 30 bytes free
  // and the pointer at 120, the limit is 130, and a write of 50 stores 10.
  if (free_bytes) end_limit = std::min(end_limit, size + *free_bytes);
  const uint32_t allowed =
      file.position >= end_limit
          ? 0
          : static_cast<uint32_t>(std::min<uint64_t>(count, end_limit - file.position));
  uint8_t chunk[kCopyChunkBytes];
  uint32_t written = 0;
  while (written < allowed) {
    const uint32_t piece = std::min<uint32_t>(allowed - written, kCopyChunkBytes);
    machine_.ReadBlock(data + static_cast<uint16_t>(written), {chunk, piece});
    const ssize_t put =
        pwrite(host.fd.get(), chunk, piece, static_cast<off_t>(file.position) + written);
    if (put <= 0) {
      // With nothing stored the call fails. Once some bytes are out, the loop stops and the
      // shorter count is reported, so the program learns how far the write got.
      if (written == 0) return CallResult::Fail(kAccessDenied);
      break;
    }
    // Done for each piece, so the window matches the host even if a later piece fails.
    Wrote(host, file.position + written, chunk, static_cast<uint32_t>(put));
    written += static_cast<uint32_t>(put);
  }
  const uint64_t end = uint64_t{file.position} + written;
  // A gap left by a pointer beyond the old end is charged as well: size 100, 10 bytes written at
  // 150, takes 60 from the free space.
  if (free_bytes && end > size) *free_bytes -= end - size;
  if (end > size) host.size = end;
  file.position += written;
  return CallResult::Ok(static_cast<uint16_t>(written));
}

void Kernel::GiveBackDiskSpace(uint64_t bytes) {
  // Without a simulated limit there is nothing to count.
  if (faults_.disk_free_bytes) *faults_.disk_free_bytes += bytes;
}

uint16_t Kernel::Delete(std::string_view name) {
  const Location where = fs_.Locate(name);
  if (where.error != 0) return where.error;
  if (where.leaf.empty()) return kPathNotFound;
  if (!where.exists) return kFileNotFound;
  // The link count is not looked at here, unlike in Create and Open: deleting removes this one
  // name, and other names of the file keep their contents.
  if (!S_ISREG(where.status.st_mode) || IsReadOnly(where.status)) return kAccessDenied;
  if (unlinkat(where.parent, where.leaf.c_str(), 0) != 0) return ErrnoToDos(errno, kFileNotFound);
  // Comes after the unlink has succeeded, so a refused delete leaves the kept file as it was.
  ForgetHostFile(where.status);
  GiveBackDiskSpace(static_cast<uint64_t>(where.status.st_size));
  return 0;
}

SeekResult Kernel::Seek(uint16_t handle, uint8_t method, int32_t offset) {
  SystemFile* file = FileOf(handle);
  if (file == nullptr) return {kInvalidHandle, 0};
  if (method > kSeekFromEnd) return {kInvalidFunction, 0};
  // Devices have no position; a move on them succeeds and reports 0.
  if (file->kind != FileKind::kFile) return {0, 0};
  int64_t base = 0;
  if (method == kSeekFromCurrent) base = file->position;
  if (method == kSeekFromEnd) base = static_cast<int64_t>(file->host->size);
  // Worked out in 64 bits so that it cannot wrap: from the end of a 100-byte file, -10 gives 90. A
  // target past the end is accepted, and the file does not grow until something is written there.
  const int64_t target = base + offset;
  // A pointer before the start of the file, or past what 32 bits hold, is
  // refused rather than kept or wrapped.
  if (target < 0 || target > static_cast<int64_t>(kLargestFileBytes)) return {kInvalidFunction, 0};
  file->position = static_cast<uint32_t>(target);
  return {0, file->position};
}

void Kernel::SetReadOnly(std::string_view name, bool read_only) {
  const Location where = fs_.Locate(name);
  if (where.error != 0 || where.leaf.empty() || !where.exists) {
    // This is called by the host side and not by a DOS program, so a bad name is an exception and
    // not a DOS error code.
    throw std::invalid_argument("no such file: " + std::string(name));
  }
  const mode_t mode = where.status.st_mode & 07777;
  if (fchmodat(where.parent, where.leaf.c_str(), read_only ? mode & ~kAnyWrite : mode | kOwnerWrite,
               0) != 0) {
    throw std::runtime_error("cannot change the mode of " + std::string(name));
  }
  // The new epoch makes TrustedHostFile check its files again. The mode change has moved the
  // file's status time, so a file seen earlier no longer matches and its next open walks the name
  // and sees the new mode.
  ++host_epoch_;
  machine_.NoteChange();
}

std::optional<std::string> Kernel::HostPath(std::string_view name) {
  std::string path = fs_.HostPath(name);
  if (path.empty()) return std::nullopt;
  return path;
}

uint16_t Kernel::MakeDirectories(std::string_view name) { return fs_.MakeDirectories(name); }

std::optional<uint64_t> Kernel::FileBytes(std::string_view name) {
  // Tries the kept directories and files first, which needs no host call, and walks the name only
  // when they cannot answer.
  uint64_t parent_id = 0;
  Component leaf;
  if (fs_.KnownParent(name, parent_id, leaf)) {
    const HostFile* known = nullptr;
    for (const HostFile& host : HostFilesInUse()) {
      if (host.fd.valid() && host.parent_id == parent_id &&
          SameIgnoringCase(host.name.view(), leaf.view()) &&
          (known == nullptr || host.last_used > known->last_used)) {
        known = &host;
      }
    }
    // Its size is known while it is open (the stand-in is then its only
    // writer) or checked this epoch; closed since an earlier one, another
    // program may have changed or removed it.
    if (known != nullptr &&
        (known->users > 0 || (epochs_ && known->checked_epoch == host_epoch_))) {
      return known->size;
    }
  }
  const Location where = fs_.Locate(name);
  if (where.error != 0 || where.leaf.empty() || !where.exists || !S_ISREG(where.status.st_mode)) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(where.status.st_size);
}

// --- memory ----------------------------------------------------------------

Kernel::Mcb Kernel::ReadMcb(uint16_t segment) const {
  return {segment, machine_.ReadByte({segment, kMcbTypeOffset}),
          machine_.ReadWord({segment, kMcbOwnerOffset}),
          machine_.ReadWord({segment, kMcbSizeOffset})};
}

void Kernel::WriteMcb(const Mcb& mcb) {
  machine_.WriteByte({mcb.segment, kMcbTypeOffset}, mcb.type);
  machine_.WriteWord({mcb.segment, kMcbOwnerOffset}, mcb.owner);
  machine_.WriteWord({mcb.segment, kMcbSizeOffset}, mcb.paragraphs);
}

// Collects the block headers in address order. False means that a header has a bad type or that
// the chain ran to the arena's end without a last block; the headers read up to then stay in the
// vector. Each step moves on by at least one paragraph, so even a block of size 0 cannot hold the
// walk up.
bool Kernel::WalkArena(std::vector<Mcb>& chain) const {
  chain.clear();
  uint32_t segment = kFirstMcbSegment;
  while (segment < kArenaEndSegment) {
    const Mcb mcb = ReadMcb(static_cast<uint16_t>(segment));
    if (mcb.type != kMcbMember && mcb.type != kMcbLast) return false;
    chain.push_back(mcb);
    if (mcb.type == kMcbLast) return true;
    segment += 1u + mcb.paragraphs;
  }
  return false;
}

void Kernel::MergeFreeBlocks() {
  std::vector<Mcb> chain;
  if (!WalkArena(chain)) return;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i].owner != 0) continue;
    bool merged = false;
    while (i + 1 < chain.size() && chain[i + 1].owner == 0) {
      // Joining also gains the paragraph of the header that disappears: 10 and 20 free paragraphs
      // become 31.
      chain[i].paragraphs =
          static_cast<uint16_t>(chain[i].paragraphs + 1 + chain[i + 1].paragraphs);
      // The joined block takes over the later type, so that the end mark survives when the last
      // block is swallowed.
      chain[i].type = chain[i + 1].type;
      chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      merged = true;
    }
    if (merged) WriteMcb(chain[i]);
  }
}

// First fit: the lowest free block that is large enough is taken. On failure the result carries
// the largest size that would have worked, and the arena is not changed.
MemoryResult Kernel::Allocate(uint16_t paragraphs, uint16_t owner) {
  std::vector<Mcb> chain;
  if (!WalkArena(chain)) return {kMemoryBlocksDestroyed, 0, 0};
  for (Mcb& mcb : chain) {
    if (mcb.owner != 0 || mcb.paragraphs < paragraphs) continue;
    if (mcb.paragraphs > paragraphs) {
      // The rest becomes a free block with a header of its own and inherits the type, since it may
      // now be the last. Taking 100 from 1000 leaves 899. When just one paragraph is over, the
      // rest is a header with size 0.
      WriteMcb({static_cast<uint16_t>(mcb.segment + 1 + paragraphs), mcb.type, 0,
                static_cast<uint16_t>(mcb.paragraphs - paragraphs - 1)});
      mcb.type = kMcbMember;
      mcb.paragraphs = paragraphs;
    }
    mcb.owner = owner;
    WriteMcb(mcb);
    return {0, mcb.block(), 0};
  }
  return {kInsufficientMemory, 0, LargestFree()};
}

uint16_t Kernel::Free(uint16_t segment) {
  std::vector<Mcb> chain;
  if (!WalkArena(chain)) return kMemoryBlocksDestroyed;
  for (Mcb& mcb : chain) {
    // The segment must be the start of a block in use; an address inside a block, or a block
    // already free, gives kInvalidMemoryBlock.
    if (mcb.block() != segment || mcb.owner == 0) continue;
    mcb.owner = 0;
    WriteMcb(mcb);
    MergeFreeBlocks();
    return 0;
  }
  return kInvalidMemoryBlock;
}

MemoryResult Kernel::Resize(uint16_t segment, uint16_t paragraphs) {
  std::vector<Mcb> chain;
  if (!WalkArena(chain)) return {kMemoryBlocksDestroyed, 0, 0};
  for (size_t i = 0; i < chain.size(); ++i) {
    Mcb mcb = chain[i];
    if (mcb.block() != segment || mcb.owner == 0) continue;
    uint32_t available = mcb.paragraphs;
    const bool next_free = i + 1 < chain.size() && chain[i + 1].owner == 0;
    // Only the block right behind can be taken in, and its header is gained too. This relies on
    // free neighbours having been merged by earlier calls.
    if (next_free) available += 1u + chain[i + 1].paragraphs;
    if (paragraphs > available) {
      return {kInsufficientMemory, 0, static_cast<uint16_t>(std::min<uint32_t>(available, 0xFFFF))};
    }
    // Growing first takes in the whole free neighbour, and the step below then gives back what is
    // too much. Growing 10 to 15 beside 20 free makes 31, then 15 in use and 15 free, with one
    // header between them.
    if (paragraphs > mcb.paragraphs) {
      mcb.paragraphs = static_cast<uint16_t>(available);
      mcb.type = chain[i + 1].type;
    }
    if (paragraphs < mcb.paragraphs) {
      WriteMcb({static_cast<uint16_t>(mcb.segment + 1 + paragraphs), mcb.type, 0,
                static_cast<uint16_t>(mcb.paragraphs - paragraphs - 1)});
      mcb.type = kMcbMember;
      mcb.paragraphs = paragraphs;
    }
    WriteMcb(mcb);
    MergeFreeBlocks();
    return {0, segment, 0};
  }
  return {kInvalidMemoryBlock, 0, 0};
}

uint16_t Kernel::LargestFree() const {
  std::vector<Mcb> chain;
  // The result of the walk is not used: on a broken chain the answer covers the blocks before the
  // break.
  WalkArena(chain);
  uint16_t largest = 0;
  for (const Mcb& mcb : chain) {
    if (mcb.owner == 0) largest = std::max(largest, mcb.paragraphs);
  }
  return largest;
}

void Kernel::FreeOwnedBy(uint16_t owner) {
  std::vector<Mcb> chain;
  WalkArena(chain);
  for (Mcb& mcb : chain) {
    if (mcb.owner != owner) continue;
    mcb.owner = 0;
    WriteMcb(mcb);
  }
  // Merging waits until the loop is done, because it rewrites headers that the chain read above
  // still describes.
  MergeFreeBlocks();
}

std::vector<MemoryBlock> Kernel::MemoryBlocks() const {
  std::vector<Mcb> chain;
  WalkArena(chain);
  std::vector<MemoryBlock> blocks;
  blocks.reserve(chain.size());
  for (const Mcb& mcb : chain) blocks.push_back({mcb.block(), mcb.paragraphs, mcb.owner});
  return blocks;
}

// --- processes -------------------------------------------------------------

void Kernel::UpdateCurrentProcess() {
  const auto found = processes_.find(current_psp_);
  // Null when no process has this PSP, as after a program sets an unknown one; ReserveHandle then
  // finds no handle to give.
  current_process_ = found == processes_.end() ? nullptr : &found->second;
  machine_.NoteChange();
}

void Kernel::SetCurrentPsp(uint16_t psp) {
  current_psp_ = psp;
  UpdateCurrentProcess();
}

std::vector<uint16_t> Kernel::OpenHandles(uint16_t psp) const {
  std::vector<uint16_t> open;
  const auto found = processes_.find(psp);
  if (found == processes_.end()) return open;
  for (uint16_t h = 0; h < handle_limit_; ++h) {
    if (found->second.handles[h] != kUnusedHandle) open.push_back(h);
  }
  return open;
}

Kernel::Process& Kernel::CreateProcess(uint16_t psp, uint16_t parent, uint16_t environment) {
  Process process;
  process.psp = psp;
  process.parent = parent;
  process.environment = environment;
  process.handles.fill(kUnusedHandle);
  const auto parent_process = processes_.find(parent);
  // A process without a known parent, or one that is its own parent, starts with the five standard
  // handles.
  if (parent_process == processes_.end() || parent == psp) {
    std::copy(kPredefinedHandles.begin(), kPredefinedHandles.end(), process.handles.begin());
  } else {
    // A child inherits its parent's handles, sharing their file pointers.
    process.handles = parent_process->second.handles;
  }
  for (uint16_t h = 0; h < handle_limit_; ++h) {
    // Each handle counts separately, so for the shell the console entry gets three references,
    // from handles 0, 1 and 2.
    if (process.handles[h] != kUnusedHandle) ++files_[process.handles[h]].references;
  }
  Process& stored = processes_[psp] = std::move(process);
  // Storing the process may have changed what the cached pointer should lead to, so it is looked
  // up again.
  UpdateCurrentProcess();
  return stored;
}

void Kernel::WritePsp(const Process& process, uint16_t memory_top) {
  const uint16_t psp = process.psp;
  // Cleared first, so that the fields not set below read as zero and nothing of the block's former
  // contents shows.
  machine_.FillBlock({psp, 0}, kPspParagraphs * 16, 0);
  // Offset 0 holds the instruction INT 20h, the old way to end a program by jumping to the start
  // of its PSP.
  machine_.WriteByte({psp, kPspExitCallOffset}, kIntOpcode);
  machine_.WriteByte({psp, kPspExitCallOffset + 1}, 0x20);
  machine_.WriteWord({psp, kPspMemoryTopOffset}, memory_top);
  machine_.WriteWord({psp, kPspParentOffset}, process.parent);
  machine_.WriteWord({psp, kPspEnvironmentOffset}, process.environment);
  machine_.WriteWord({psp, kPspHandleCountOffset}, kPspTableHandles);
  machine_.WriteFarPtr({psp, kPspHandleTableOffset}, {psp, kPspJobFileTableOffset});
  // These three bytes are INT 21h followed by a far return, so a program can make DOS calls with a
  // far call into its PSP.
  machine_.WriteByte({psp, kPspDispatcherOffset}, kIntOpcode);
  machine_.WriteByte({psp, kPspDispatcherOffset + 1}, 0x21);
  machine_.WriteByte({psp, kPspDispatcherOffset + 2}, kRetfOpcode);
  // An empty command tail: length 0, then the carriage return that ends it.
  machine_.WriteByte({psp, kPspCommandTailOffset}, 0);
  machine_.WriteByte({psp, kPspCommandTailOffset + 1}, kCarriageReturn);
  SyncPspHandles(process);
}

void Kernel::EndProcess(uint16_t psp) {
  const auto found = processes_.find(psp);
  if (found == processes_.end()) return;
  Process& process = found->second;
  for (uint16_t h = 0; h < handle_limit_; ++h) {
    if (process.handles[h] != kUnusedHandle) ReleaseEntry(process.handles[h]);
  }
  for (const pc::FarPtr address : process.routines) machine_.RemoveRoutine(address);
  // Frees the environment along with the program, since Exec gave both blocks this PSP as owner.
  FreeOwnedBy(psp);
  // Erased last, because the steps above still use the entry. If this was the current process, the
  // update below leaves none current until the caller sets its own PSP again.
  processes_.erase(found);
  UpdateCurrentProcess();
}

void Kernel::Terminate(uint8_t exit_code, bool resident, uint16_t paragraphs) {
  if (exec_depth_ == 0) throw pc::MachineFault("program end while no program runs");
  // The exception unwinds out of the program's code to the catch in Exec, which does the cleaning
  // up.
  throw ProgramTermination{exit_code, resident, paragraphs};
}

ExecResult Kernel::Exec(const pc::Executable& program, const std::string& dos_path,
                        const std::vector<std::string>& environment) {
  // The environment as DOS 3+ builds it: the strings, an empty one, the word
  // 0001h and the program's full path.
  std::vector<uint8_t> env;
  for (const std::string& text : environment) {
    env.insert(env.end(), text.begin(), text.end());
    env.push_back(0);
  }
  // Ends the list of strings. With the one string A=1 and the path C:\P.EXE the block is 4 + 1 + 2
  // + 9 = 16 bytes, just one paragraph.
  env.push_back(0);
  env.push_back(static_cast<uint8_t>(kEnvironmentPathMarker));
  env.push_back(static_cast<uint8_t>(kEnvironmentPathMarker >> 8));
  env.insert(env.end(), dos_path.begin(), dos_path.end());
  env.push_back(0);

  const pc::ExecutableHeader& header = program.header;
  const MemoryResult env_block = Allocate(Paragraphs(env.size()), kSystemOwner);
  if (env_block.error != 0) {
    throw DosError(env_block.error, "no memory for the environment of " + dos_path);
  }
  const uint32_t base = kPspParagraphs + Paragraphs(header.load_image_bytes);
  // Asked after the environment has been allocated, so its block is no longer counted as free.
  const uint32_t largest = LargestFree();
  uint32_t paragraphs = 0;
  // The sums are 32 bits wide, as the maximum may be FFFFh. With a base of 1000, that maximum, a
  // minimum of 50 and 40000 free, the first test fails, the second passes, and the program gets
  // all 40000.
  if (largest >= base + header.max_extra_paragraphs) {
    paragraphs = base + header.max_extra_paragraphs;
  } else if (largest >= base + header.min_extra_paragraphs) {
    paragraphs = largest;
  } else {
    Free(env_block.segment);
    throw DosError(kInsufficientMemory, "not enough memory to load " + dos_path);
  }
  const MemoryResult program_block = Allocate(static_cast<uint16_t>(paragraphs), kSystemOwner);
  const uint16_t psp = program_block.segment;
  // Until now both blocks belonged to the system, because the PSP segment was not known. Their
  // headers lie one paragraph below them.
  for (const uint16_t block : {env_block.segment, psp}) {
    Mcb mcb = ReadMcb(static_cast<uint16_t>(block - 1));
    mcb.owner = psp;
    WriteMcb(mcb);
  }
  machine_.WriteBlock({env_block.segment, 0}, env);

  const uint16_t parent = current_psp_;
  Process& process = CreateProcess(psp, parent, env_block.segment);
  WritePsp(process, static_cast<uint16_t>(psp + paragraphs));
  const auto load = static_cast<uint16_t>(psp + kPspParagraphs);
  machine_.FillBlock({load, 0}, header.load_image_bytes, 0);
  machine_.WriteBlock({load, 0}, program.load_image);
  // Routines are placed relative to the load segment and get that segment passed in. They are
  // listed in the process so that EndProcess can remove them.
  for (const pc::CodePlacement& placement : program.code) {
    const pc::FarPtr address{static_cast<uint16_t>(load + placement.segment), placement.offset};
    machine_.PlaceRoutine(address,
                          [code = placement.code, load](pc::Cpu& cpu) { code(cpu, load); });
    process.routines.push_back(address);
  }

  // The caller's registers are put back on each way out of the run, together with its PSP.
  const pc::Registers saved = machine_.regs();
  auto restore_caller = [&] {
    machine_.regs() = saved;
    SetCurrentPsp(parent);
  };
  // From here on, handles are looked up in the new process, and memory that it allocates belongs
  // to it.
  SetCurrentPsp(psp);
  pc::Registers& r = machine_.regs();
  r.ax = 0;
  // DOS starts a program with DS and ES at its PSP, while SS and CS are relative to the load
  // segment.
  r.ds = r.es = psp;
  r.ss = static_cast<uint16_t>(load + header.initial_ss);
  r.sp = header.initial_sp;
  r.carry = false;

  ExecResult result;
  result.psp = psp;
  ++exec_depth_;
  try {
    // Runs the program. Its normal end is the exception caught below, not a return from this call.
    machine_.FarJump({static_cast<uint16_t>(load + header.initial_cs), header.initial_ip});
  } catch (const ProgramTermination& end) {
    --exec_depth_;
    result.exit_code = end.exit_code;
    if (end.resident) {
      // DOS keeps the block at the size asked for when it can; it never fails the call.
      Resize(psp, end.paragraphs);
      result.resident = true;
      // Read back from the block header, because the resize may have been refused and the block
      // left at its old size.
      result.kept_paragraphs = ReadMcb(static_cast<uint16_t>(psp - 1)).paragraphs;
    } else {
      EndProcess(psp);
    }
    restore_caller();
    return result;
  } catch (...) {
    --exec_depth_;
    // Any other failure cleans up just as a normal end does, and then goes on to the caller.
    EndProcess(psp);
    restore_caller();
    throw;
  }
  --exec_depth_;
  // Reached only when the entry routine returns; the program is cleaned up before the fault is
  // raised.
  EndProcess(psp);
  restore_caller();
  throw pc::MachineFault("program " + dos_path + " returned from its entry without ending");
}

}  // namespace msdos
