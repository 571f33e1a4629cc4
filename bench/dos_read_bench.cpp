// SPDX-License-Identifier: GPL-3.0-or-later
// The INT 21h read round trip as the redraw makes it, one row at a time from
// the spool file: registers loaded, INT 21h through the vector table, the
// DOS stand-in's dispatcher and the file's read window, and back.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "machine/machine.h"
#include "msdos/dos.h"
#include "msdos/int21_dispatch.h"

namespace {

constexpr pc::FarPtr kName{0x8000, 0x0000};
constexpr pc::FarPtr kBuffer{0x9000, 0x0010};
constexpr uint16_t kStackSegment = 0x7000;
constexpr uint16_t kStackTop = 0xFFFE;
constexpr uint16_t kSpoolRows = 700;

class Drive {
 public:
  Drive() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarn-dos-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Drive() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

uint16_t Call(pc::Machine& machine, uint8_t function, uint8_t al, uint16_t bx, uint16_t cx,
              pc::FarPtr ds_dx) {
  pc::Registers& r = machine.regs();
  r.set_ah(function);
  r.set_al(al);
  r.bx = bx;
  r.cx = cx;
  r.ds = ds_dx.segment;
  r.dx = ds_dx.offset;
  machine.Int(msdos::kDosInterrupt);
  if (r.carry) throw std::runtime_error("DOS error " + std::to_string(r.ax));
  return r.ax;
}

// Arguments: the row's bytes; whether a resident program has hooked INT 21h
// and chains to DOS.
void BM_RowRead(benchmark::State& state) {
  const auto row_bytes = static_cast<uint16_t>(state.range(0));
  const bool hooked = state.range(1) != 0;
  Drive drive;
  std::ofstream(drive.path() / "SPOOL.TMP", std::ios::binary)
      << std::string(size_t{row_bytes} * kSpoolRows, 'r');
  pc::Machine machine;
  msdos::Dos dos(machine);
  dos.MountDrive('C', drive.path());
  dos.SetCurrentDirectory('C', "\\");
  machine.regs().ss = kStackSegment;
  machine.regs().sp = kStackTop;
  const std::string name = "C:\\SPOOL.TMP";
  machine.WriteBlock(kName, {reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1});
  const uint16_t handle = Call(machine, msdos::kOpenFile, msdos::kReadAccess, 0, 0, kName);
  if (hooked) {
    const pc::FarPtr dos_entry = machine.InterruptVector(msdos::kDosInterrupt);
    const pc::FarPtr hook{0x2000, 0};
    machine.PlaceRoutine(hook, [dos_entry](pc::Cpu& cpu) { cpu.FarJump(dos_entry); });
    machine.SetInterruptVector(msdos::kDosInterrupt, hook);
  }
  uint16_t row = 0;
  for (auto _ : state) {
    if (row == kSpoolRows) {
      Call(machine, msdos::kMoveFilePointer, msdos::kSeekFromStart, handle, 0, {0, 0});
      row = 0;
    }
    benchmark::DoNotOptimize(Call(machine, msdos::kReadFile, 0, handle, row_bytes, kBuffer));
    ++row;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(row_bytes) + "-byte rows" + (hooked ? ", INT 21h hooked" : ""));
}

BENCHMARK(BM_RowRead)->ArgsProduct({{14, 56}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
