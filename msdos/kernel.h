// SPDX-License-Identifier: GPL-3.0-or-later
// DOS semantics of the stand-in: the system file table and each process's job
// file table, processes and their PSPs, the memory arena with its control blocks
// in model memory, program loading and termination. Register marshalling lives
// in int21_dispatch, host files in host_fs.
#pragma once

#include <time.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "machine/executable.h"
#include "machine/machine.h"
#include "msdos/dos.h"
#include "msdos/host_fs.h"
#include "msdos/int21_dispatch.h"

namespace msdos {

// Where the kernel puts things in the model.
inline constexpr uint16_t kDosCodeSegment = 0x0070;
inline constexpr uint16_t kInt21Offset = 0x0000;
inline constexpr uint16_t kInt2FOffset = 0x0010;
// The first memory control block; the arena runs up to the video window.
inline constexpr uint16_t kFirstMcbSegment = 0x0100;
inline constexpr uint16_t kArenaEndSegment = 0xA000;

// A memory control block: the paragraph before each block.
inline constexpr uint8_t kMcbMember = 0x4D;  // 'M'
inline constexpr uint8_t kMcbLast = 0x5A;    // 'Z'
inline constexpr uint16_t kMcbTypeOffset = 0;
inline constexpr uint16_t kMcbOwnerOffset = 1;
inline constexpr uint16_t kMcbSizeOffset = 3;

// The PSP.
inline constexpr uint16_t kPspParagraphs = 16;
inline constexpr uint16_t kPspExitCallOffset = 0x00;   // CD 20: INT 20h
inline constexpr uint16_t kPspMemoryTopOffset = 0x02;  // segment just past the block
inline constexpr uint16_t kPspParentOffset = 0x16;
inline constexpr uint16_t kPspJobFileTableOffset = 0x18;  // 20 bytes
inline constexpr uint16_t kPspEnvironmentOffset = 0x2C;
inline constexpr uint16_t kPspHandleCountOffset = 0x32;
inline constexpr uint16_t kPspHandleTableOffset = 0x34;  // far pointer to the table
inline constexpr uint16_t kPspDispatcherOffset = 0x50;   // CD 21 CB: INT 21h, RETF
inline constexpr uint16_t kPspCommandTailOffset = 0x80;
inline constexpr uint16_t kPspTableHandles = 20;

inline constexpr uint16_t kDefaultHandleLimit = 20;
inline constexpr uint16_t kMaxHandleLimit = 254;
inline constexpr uint8_t kUnusedHandle = 0xFF;
inline constexpr uint16_t kSystemFileEntries = 254;
inline constexpr uint32_t kReadBufferBytes = 64 * 1024;
// The longest read whose answer is kept: a row of the widest picture.
inline constexpr uint16_t kLongestKeptRead = 64;
// Host files kept open after their last handle closed, so that opening one again
// costs a single status call.
inline constexpr uint16_t kKeptClosedFiles = 4;
// DOS keeps positions and sizes in 32 bits; a file larger is not opened.
inline constexpr uint64_t kLargestFileBytes = 0xFFFFFFFF;
// Once the host's state is checked per epoch: how long a kept file is trusted
// on its own status before its name is walked again, which shows what its
// status cannot (a directory on the way moved, the name given to another file
// in the same clock tick).
inline constexpr int64_t kFullCheckNanoseconds = 250'000'000;

// A call's outcome: error 0 and the value, or a DOS error.
struct CallResult {
  uint16_t error = 0;
  uint16_t value = 0;
  static CallResult Ok(uint16_t value) { return {0, value}; }
  static CallResult Fail(uint16_t error) { return {error, 0}; }
};

struct SeekResult {
  uint16_t error = 0;
  uint32_t position = 0;
};

struct MemoryResult {
  uint16_t error = 0;
  uint16_t segment = 0;
  uint16_t largest = 0;  // on kInsufficientMemory: the most that could be had
};

// Thrown by functions 31h and 4Ch and caught by Exec: on a real machine they
// never return to the program.
struct ProgramTermination {
  uint8_t exit_code;
  bool resident;
  uint16_t paragraphs;
};

class Kernel {
 public:
  explicit Kernel(pc::Machine& machine);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  pc::Machine& machine() { return machine_; }
  HostFs& fs() { return fs_; }
  Faults& faults() { return faults_; }

  void SetVersion(uint8_t major, uint8_t minor) { version_major_ = major, version_minor_ = minor; }
  uint8_t version_major() const { return version_major_; }
  uint8_t version_minor() const { return version_minor_; }
  void SetHandleLimit(uint16_t handles);
  void SetStandardOutputSink(std::function<void(std::span<const uint8_t>)> sink) {
    stdout_sink_ = std::move(sink);
  }
  std::vector<uint8_t> TakeStandardOutput();

  // Handles and files.
  CallResult Create(std::string_view name, uint16_t attribute);
  CallResult Open(std::string_view name, uint8_t access);
  uint16_t Close(uint16_t handle);
  CallResult Read(uint16_t handle, pc::FarPtr buffer, uint16_t count) {
    if (ReadFromWindow(handle, buffer, count)) [[likely]]
      return CallResult::Ok(count);
    return ReadOutsideWindow(handle, buffer, count);
  }
  // A read that the file's window holds, of at least eight bytes into
  // conventional memory below the video window: copies the bytes, advances the
  // pointer and gives true. False, with nothing changed, for any other read.
  // The copy is the bus's plain block write, without a call.
  bool ReadFromWindow(uint16_t handle, pc::FarPtr buffer, uint16_t count) {
    const Process* const process = current();
    if (process == nullptr || handle >= handle_limit_) return false;
    const uint8_t entry = process->handles[handle];
    if (entry == kUnusedHandle) return false;
    SystemFile& file = files_[entry];
    // Only an entry open for reading has a reader. The window never reaches past
    // the size, so a read that lies within it is whole; one before the window's
    // start wraps the offset past its end.
    const HostFile* const host = file.reader;
    if (host == nullptr) return false;
    const uint64_t end = uint64_t{file.position - host->window_start} + count;
    if (end > host->window_bytes) return false;
    if (!IsPlainRowBuffer(buffer, count)) return false;
    pc::CopyEightOrMore(machine_.memory().data() + buffer.Linear(),
                        host->window.get() + (file.position - host->window_start), count);
    file.position += count;
    return true;
  }
  // What a read that ReadFromWindow has just served with these registers
  // needs to be served again without the look-ups, when it is a row of at
  // most 64 bytes: see ReadAsBefore.
  void KeepReadAnswer(const pc::Registers& r);
  // A read with the BX, CX, DX and DS of the latest one kept, while the
  // machine's change count is the one it was kept at and the pointer lies
  // where the window still holds the whole read: copies the bytes, advances
  // the pointer and answers as DOS does. False, with nothing changed,
  // otherwise. The registers are compared one by one, as a caller stores
  // them, so that each load is served from its store.
  bool ReadAsBefore(pc::Registers& r) {
    const ReadAnswer& kept = read_answer_;
    if (HighByte(r.ax) != kReadFile || r.bx != kept.bx || r.cx != kept.cx || r.dx != kept.dx ||
        r.ds != kept.ds || machine_.changes() != kept.changes) {
      return false;
    }
    uint32_t* const position = kept.position;
    const uint32_t at = *position;
    const uint32_t offset = at - kept.window_start;
    if (offset > kept.last_offset) return false;
    const size_t count = kept.cx;
    *position = at + static_cast<uint32_t>(count);
    pc::CopyRowBytes(kept.to, kept.window + offset, count);
    r.ax = static_cast<uint16_t>(count);
    r.carry = false;
    return true;
  }
  // AH, read as the byte a caller stores.
  static uint8_t HighByte(const uint16_t& word) {
    static_assert(std::endian::native == std::endian::little);
    return reinterpret_cast<const uint8_t*>(&word)[1];
  }
  CallResult Write(uint16_t handle, pc::FarPtr data, uint16_t count);
  uint16_t Delete(std::string_view name);
  SeekResult Seek(uint16_t handle, uint8_t method, int32_t offset);
  void SetReadOnly(std::string_view name, bool read_only);
  std::optional<std::string> HostPath(std::string_view name);
  uint16_t MakeDirectories(std::string_view name);
  std::optional<uint64_t> FileBytes(std::string_view name);

  // What the host holds is checked at every open by name until this is first
  // called; from then on an open of a file the stand-in keeps checks it once
  // per epoch, the span until the next call, by one status call on its open
  // descriptor, and keeps the file's window across opens while that shows no
  // change made by anyone else. A host calls it once per call into its plug-in.
  void NewHostEpoch() {
    epochs_ = true;
    ++host_epoch_;
    machine_.NoteChange();
  }

  // Memory.
  MemoryResult Allocate(uint16_t paragraphs, uint16_t owner);
  uint16_t Free(uint16_t segment);
  MemoryResult Resize(uint16_t segment, uint16_t paragraphs);
  std::vector<MemoryBlock> MemoryBlocks() const;

  // Processes.
  uint16_t current_psp() const { return current_psp_; }
  void SetCurrentPsp(uint16_t psp);
  uint16_t root_psp() const { return root_psp_; }
  std::vector<uint16_t> OpenHandles(uint16_t psp) const;
  ExecResult Exec(const pc::Executable& program, const std::string& dos_path,
                  const std::vector<std::string>& environment);
  // Functions 31h and 4Ch: throw ProgramTermination for Exec to catch.
  [[noreturn]] void Terminate(uint8_t exit_code, bool resident, uint16_t paragraphs);

 private:
  enum class FileKind : uint8_t { kFree, kConsole, kAux, kPrinter, kFile };
  // One open host file, shared by every system file entry open on it, so that
  // all of them see one size. Its size is kept here: the stand-in is the only
  // writer while a handle is open, and an open takes it afresh from the host.
  struct HostFile {
    UniqueFd fd;
    bool writable = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint64_t size = 0;
    uint16_t users = 0;  // system file entries open on it
    uint64_t last_used = 0;
    // Where it was last opened, so that its size can be answered by name.
    uint64_t parent_id = 0;
    Component name;
    // Bytes of the file from window_start, as the host holds them: filled by
    // reads, kept up to date by the stand-in's own writes, emptied when the
    // file may have changed behind its back. Never past the size.
    std::unique_ptr<uint8_t[]> window;
    uint32_t window_start = 0;
    uint32_t window_bytes = 0;
    // The status change time the host last showed, whether the stand-in wrote
    // since, the host's clock after its latest write, and the epoch and the
    // time (monotonic) of the latest check.
    timespec seen_change{};
    bool written_since_seen = false;
    timespec written_at{};
    uint64_t checked_epoch = 0;
    int64_t walked_at = 0;
  };
  // Sixty-four bytes, so that an entry's address is a shift of its number.
  struct alignas(64) SystemFile {
    FileKind kind = FileKind::kFree;
    uint8_t access = kReadWriteAccess;
    uint16_t references = 0;
    HostFile* host = nullptr;
    // The host file when the entry may read it, else nullptr.
    HostFile* reader = nullptr;
    uint32_t position = 0;
  };
  struct Process {
    uint16_t psp = 0;
    uint16_t parent = 0;
    uint16_t environment = 0;
    std::array<uint8_t, kMaxHandleLimit> handles;
    std::vector<pc::FarPtr> routines;
  };
  struct Mcb {
    uint16_t segment;  // of the control block itself
    uint8_t type;
    uint16_t owner;
    uint16_t paragraphs;
    uint16_t block() const { return static_cast<uint16_t>(segment + 1); }
    uint16_t next() const { return static_cast<uint16_t>(segment + 1 + paragraphs); }
  };

  // The latest read kept by KeepReadAnswer. A count never reached stands for none.
  struct ReadAnswer {
    uint64_t changes = ~uint64_t{0};
    uint32_t* position = nullptr;
    const uint8_t* window = nullptr;  // the window's first byte
    uint8_t* to = nullptr;            // the buffer in the machine's memory
    uint32_t window_start = 0;
    uint32_t last_offset = 0;  // the furthest into the window the read may start
    uint16_t bx = 0, cx = 0, dx = 0, ds = 0;
  };
  // A buffer of at least eight bytes in conventional memory below the video
  // window, without a wrap of its offset or of the address space.
  static bool IsPlainRowBuffer(pc::FarPtr buffer, uint16_t count) {
    // Unmasked: a buffer past the first megabyte wraps, and goes the bus's way.
    const uint32_t linear = (uint32_t{buffer.segment} << 4) + buffer.offset;
    return count >= 8 && uint32_t{buffer.offset} + count <= 0x10000u &&
           linear + count <= pc::kVideoWindowBase;
  }
  Process* current() { return current_process_; }
  SystemFile* FileOf(uint16_t handle) {
    Process* const process = current();
    if (process == nullptr || handle >= handle_limit_) return nullptr;
    const uint8_t entry = process->handles[handle];
    if (entry == kUnusedHandle) return nullptr;
    return &files_[entry];
  }
  CallResult ReadOutsideWindow(uint16_t handle, pc::FarPtr buffer, uint16_t count);
  // A free job file table slot and a free system file entry, or the DOS error.
  uint16_t ReserveHandle(uint16_t& handle, uint8_t& entry);
  // What create and open do first: a free handle, then the name's place on the
  // host; a name that ends at a directory has no file. 0 or the DOS error.
  uint16_t ReserveAndLocate(std::string_view name, uint16_t& handle, uint8_t& entry,
                            Location& where);
  CallResult BindHandle(uint16_t handle, uint8_t entry, HostFile& host, uint8_t access);
  // The open host file for an existing name: a kept one when the name still
  // leads to it, else one opened now and checked. nullptr and the DOS error when
  // the host refuses.
  HostFile* AcquireHostFile(const Location& where, bool writable, uint16_t& error);
  // In epochs: a kept host file that the name leads to, checked this epoch or
  // shown unchanged by its status now; nullptr when the name must be walked.
  HostFile* TrustedHostFile(std::string_view name, bool writable);
  bool StillAsSeen(const HostFile& host, const struct stat& status, bool writable) const;
  // The host file is what the name leads to now.
  void Claim(HostFile& host, const Location& where);
  // The host file's status as seen now: trusted this epoch, the window kept.
  void Seen(HostFile& host, const struct stat& status, bool walked);
  void Wrote(HostFile& host, uint32_t position, const uint8_t* bytes, uint32_t count);
  // The slots that have held a file; the rest were never used.
  std::span<HostFile> HostFilesInUse();
  HostFile* KeptHostFile(const struct stat& status);
  HostFile& FreeHostFile();
  void ReleaseHostFile(HostFile& host);
  void ForgetHostFile(const struct stat& status);
  void ReleaseEntry(uint8_t entry);
  void SyncPspHandles(const Process& process);
  void SyncPspHandle(const Process& process, uint16_t handle);
  uint32_t ReadFile(SystemFile& file, pc::FarPtr buffer, uint16_t count);
  CallResult WriteFile(SystemFile& file, pc::FarPtr data, uint16_t count);
  CallResult WriteConsole(pc::FarPtr data, uint16_t count);
  void GiveBackDiskSpace(uint64_t bytes);

  Mcb ReadMcb(uint16_t segment) const;
  void WriteMcb(const Mcb& mcb);
  bool WalkArena(std::vector<Mcb>& chain) const;
  void MergeFreeBlocks();
  void FreeOwnedBy(uint16_t owner);
  uint16_t LargestFree() const;

  Process& CreateProcess(uint16_t psp, uint16_t parent, uint16_t environment);
  void WritePsp(const Process& process, uint16_t memory_top);
  void EndProcess(uint16_t psp);
  void UpdateCurrentProcess();

  pc::Machine& machine_;
  HostFs fs_;
  Faults faults_;
  uint8_t version_major_ = 5;
  uint8_t version_minor_ = 0;
  uint16_t handle_limit_ = kDefaultHandleLimit;
  std::function<void(std::span<const uint8_t>)> stdout_sink_;
  std::vector<uint8_t> stdout_buffer_;
  std::array<SystemFile, kSystemFileEntries> files_;
  // Reserved at the start and never grown past it (entries point into it), and
  // made slot by slot: the slots no file has used are never written.
  static constexpr size_t kHostFileSlots = kSystemFileEntries + kKeptClosedFiles;
  std::vector<HostFile> host_files_;
  uint64_t host_clock_ = 0;
  bool epochs_ = false;
  uint64_t host_epoch_ = 1;
  std::map<uint16_t, Process> processes_;
  uint16_t root_psp_ = 0;
  uint16_t current_psp_ = 0;
  Process* current_process_ = nullptr;
  int exec_depth_ = 0;
  ReadAnswer read_answer_;
};

}  // namespace msdos
