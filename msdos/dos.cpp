// SPDX-License-Identifier: GPL-3.0-or-later
#include "msdos/dos.h"

#include "msdos/int21_dispatch.h"
#include "msdos/kernel.h"

namespace msdos {

namespace {
// The same constants serve to place the routines, to set the vectors and to remove the routines
// again, so the three uses cannot drift apart.
constexpr pc::FarPtr kInt21Entry{kDosCodeSegment, kInt21Offset};
constexpr pc::FarPtr kInt2FEntry{kDosCodeSegment, kInt2FOffset};
}  // namespace

// One pass ages every entry for the function. With entries nth 1 and nth 3 waiting, this call
// takes the first one's error and leaves the other at 2, so it fails the second call after this
// one.
uint16_t FailCalls::Take(uint8_t function) {
  uint16_t error = 0;
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->function != function) {
      ++it;
    } else if (it->nth <= 1) {
      // When several entries fall due on the same call, the earliest nonzero error wins, and the
      // others are still used up by it.
      if (error == 0) error = it->error;
      it = calls_.erase(it);
    } else {
      --it->nth;
      ++it;
    }
  }
  // Noted even when no entry matched, so each counted call moves the machine's change count.
  Changed();
  return error;
}

// The kernel must exist before the INT 21h routine is placed, because that routine holds a bare
// pointer to it.
Dos::Dos(pc::Machine& machine) : kernel_(std::make_unique<Kernel>(machine)) {
  machine.PlaceRoutine(kInt21Entry, pc::NativeRoutine{&ServeInt21, kernel_.get()});
  // Nobody answers the multiplex interrupt until a resident program hooks it.
  machine.PlaceRoutine(kInt2FEntry, [](pc::Cpu&) {});
  machine.SetInterruptVector(kDosInterrupt, kInt21Entry);
  machine.SetInterruptVector(kMultiplexInterrupt, kInt2FEntry);
}

// The routines go first, while the kernel is still alive. The machine must therefore outlive this
// object.
Dos::~Dos() {
  kernel_->machine().RemoveRoutine(kInt21Entry);
  kernel_->machine().RemoveRoutine(kInt2FEntry);
}

void Dos::MountDrive(char letter, const std::filesystem::path& host_directory) {
  kernel_->fs().Mount(letter, host_directory);
}

// The drive must be mounted already, or std::invalid_argument is thrown. It also becomes the
// current drive.
void Dos::SetCurrentDirectory(char drive, const std::string& directory) {
  kernel_->fs().SetCurrentDirectory(drive, directory);
}

void Dos::SetVersion(uint8_t major, uint8_t minor) { kernel_->SetVersion(major, minor); }

void Dos::SetHandleLimit(uint16_t handles) { kernel_->SetHandleLimit(handles); }

Faults& Dos::faults() { return kernel_->faults(); }

void Dos::SetStandardOutputSink(std::function<void(std::span<const uint8_t>)> sink) {
  kernel_->SetStandardOutputSink(std::move(sink));
}

std::vector<uint8_t> Dos::TakeStandardOutput() { return kernel_->TakeStandardOutput(); }

ExecResult Dos::Exec(const pc::Executable& program, const std::string& dos_path,
                     const std::vector<std::string>& environment) {
  return kernel_->Exec(program, dos_path, environment);
}

uint16_t Dos::current_psp() const { return kernel_->current_psp(); }
void Dos::SetCurrentPsp(uint16_t psp) { kernel_->SetCurrentPsp(psp); }
uint16_t Dos::root_psp() const { return kernel_->root_psp(); }

std::vector<MemoryBlock> Dos::MemoryBlocks() const { return kernel_->MemoryBlocks(); }

std::vector<uint16_t> Dos::OpenHandles(uint16_t psp) const { return kernel_->OpenHandles(psp); }

std::optional<std::filesystem::path> Dos::HostPath(const std::string& dos_name) const {
  auto path = kernel_->HostPath(dos_name);
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

uint16_t Dos::MakeDirectories(std::string_view dos_directory) {
  return kernel_->MakeDirectories(dos_directory);
}

std::optional<uint64_t> Dos::FileBytes(std::string_view dos_name) const {
  return kernel_->FileBytes(dos_name);
}

void Dos::NewHostEpoch() { kernel_->NewHostEpoch(); }

void Dos::SetReadOnly(const std::string& dos_name, bool read_only) {
  kernel_->SetReadOnly(dos_name, read_only);
}

}  // namespace msdos
