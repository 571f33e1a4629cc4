// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS stand-in: INT 21h over the host file system, with processes, memory
// blocks and program loading as DOS keeps them. Platform side only; QUARN reaches
// it through INT 21h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "machine/executable.h"
#include "machine/machine.h"
#include "msdos/errors.h"

namespace msdos {

class Kernel;

// Exec could not load a program; code() is the DOS error (kInsufficientMemory
// when the arena cannot hold the environment or the program's minimum).
class DosError : public std::runtime_error {
 public:
  DosError(uint16_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
  uint16_t code() const { return code_; }

 private:
  uint16_t code_;
};

// Fails one call of a given function: the nth call (1 = the next one) made from
// now on with that AH answers CF set and this error.
struct FailCall {
  uint8_t function = 0;
  uint32_t nth = 1;
  uint16_t error = kAccessDenied;
};

// The calls waiting to be failed. Every change is noted on the machine, so
// that no answer DOS kept for a call outlives it.
class FailCalls {
 public:
  void push_back(const FailCall& call) {
    calls_.push_back(call);
    Changed();
  }
  void clear() {
    calls_.clear();
    Changed();
  }
  bool empty() const { return calls_.empty(); }
  size_t size() const { return calls_.size(); }
  // Counts a call of the function against every entry for it: the error of
  // the first whose turn it is (the entries whose turn it is are removed), or 0.
  uint16_t Take(uint8_t function);

 private:
  friend class Kernel;
  void Changed() {
    if (machine_ != nullptr) machine_->NoteChange();
  }
  std::vector<FailCall> calls_;
  pc::Machine* machine_ = nullptr;
};

// Faults a test can switch on. Each gives the DOS error, never a crash.
struct Faults {
  // Every open and create finds the job file table full (error 4).
  bool no_free_handle = false;
  // Bytes that writes may still add to files on any drive; a write that would
  // grow files beyond it stores what fits. Unset: no limit.
  std::optional<uint64_t> disk_free_bytes;
  using FailCall = msdos::FailCall;
  FailCalls fail_calls;
};

// A block of the memory arena; its control block is the paragraph before it.
struct MemoryBlock {
  uint16_t segment;     // first paragraph of the block (its owner's PSP for a program block)
  uint16_t paragraphs;  // size
  uint16_t owner;       // PSP segment of the owner; 0 when free
};

struct ExecResult {
  uint16_t psp = 0;  // the program's PSP segment
  uint8_t exit_code = 0;
  bool resident = false;  // ended with 31h
  uint16_t kept_paragraphs = 0;
};

class Dos {
 public:
  // Installs INT 21h (and a default INT 2Fh that answers nothing) in the machine
  // and creates the root process, the shell that runs the programs.
  explicit Dos(pc::Machine& machine);
  ~Dos();
  Dos(const Dos&) = delete;
  Dos& operator=(const Dos&) = delete;

  // Drives: letter A-Z mounted on a host directory, which must exist.
  void MountDrive(char letter, const std::filesystem::path& host_directory);
  // The current drive and directory, as DOS names: 'C' and "\PLUG".
  void SetCurrentDirectory(char drive, const std::string& directory);

  // What function 30h reports.
  void SetVersion(uint8_t major, uint8_t minor);

  // Handles a process may hold: the size of its job file table (default 20).
  void SetHandleLimit(uint16_t handles);

  Faults& faults();

  // Where handle 1 (and 2) writes go; without a sink they are kept in a buffer.
  void SetStandardOutputSink(std::function<void(std::span<const uint8_t>)> sink);
  std::vector<uint8_t> TakeStandardOutput();

  // Loads a program as DOS does for EXEC: an environment block (the given strings,
  // an empty string, the word 0001h, the program's full DOS path), a memory block
  // for the PSP, the load image and the extra paragraphs; then runs the program
  // from its entry until it ends with 4Ch or 31h. The caller's current process is
  // the parent and becomes current again afterwards, with the caller's registers.
  // Throws DosError when memory is short, and pc::MachineFault (after ending the
  // program) when its entry routine returns without ending it.
  ExecResult Exec(const pc::Executable& program, const std::string& dos_path,
                  const std::vector<std::string>& environment = {});

  // The process whose handles INT 21h uses. A resident host switches to its own
  // process while it runs and back afterwards.
  uint16_t current_psp() const;
  void SetCurrentPsp(uint16_t psp);
  uint16_t root_psp() const;

  std::vector<MemoryBlock> MemoryBlocks() const;
  // Handles open in a process's job file table.
  std::vector<uint16_t> OpenHandles(uint16_t psp) const;

  // The host path a DOS name resolves to, as the kernel would use it; nullopt when
  // the name is not valid or leaves its drive.
  std::optional<std::filesystem::path> HostPath(const std::string& dos_name) const;
  // Makes a DOS directory and every missing one above it, walking the host as
  // opens do: no link followed, nothing made outside the drive, new names in
  // upper case. 0 or the DOS error (kAccessDenied for a link or a file in the
  // way or a directory the host refuses, kPathNotFound for a bad name).
  uint16_t MakeDirectories(std::string_view dos_directory);
  // A file's size in bytes: from the stand-in's own record of a file it has open,
  // or closed lately and checked in this host epoch, without asking the host,
  // else from the host; nullopt when the name leads to no regular file. Changes
  // made on the host behind the stand-in's back to a file it has open, or within
  // the epoch it was checked in, are not seen.
  std::optional<uint64_t> FileBytes(std::string_view dos_name) const;
  // The read-only attribute, kept by the stand-in as the host file's owner-write bit.
  void SetReadOnly(const std::string& dos_name, bool read_only);

  // Until this is first called every open by name checks the host afresh; from
  // then on an open of a file the stand-in keeps checks it once per epoch, the
  // span until the next call, with one status call on the open file, and keeps
  // what it read across opens while that shows no change made by another
  // program. A change the status cannot show (a directory on the way moved, a
  // rename in the same tick as the stand-in's write) is seen within 250 ms.
  // A host calls it before each call into its plug-in.
  void NewHostEpoch();

 private:
  std::unique_ptr<Kernel> kernel_;
};

}  // namespace msdos
