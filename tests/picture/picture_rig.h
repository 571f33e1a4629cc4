// SPDX-License-Identifier: GPL-3.0-or-later
// A machine with the DOS stand-in (drive C: on a temporary directory), the planar
// adapter and QUARN's data segment holding the picture state, for calling the
// picture pipeline directly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "adapter/planar_adapter.h"
#include "machine/machine.h"
#include "msdos/dos.h"
#include "support/temp_directory.h"

namespace picture_test {

inline constexpr uint16_t kDataSegment = 0x2000;
inline constexpr uint16_t kStackSegment = 0x3000;
inline constexpr uint16_t kLineOffset = 0x0800;
inline constexpr uint16_t kSpoolPathZOffset = 0x0A00;
inline constexpr char kSpoolDosPath[] = "C:\\QUARN.TMP";

using testing_support::TempDirectory;

class PictureRig {
 public:
  PictureRig();

  pc::Machine& machine() { return machine_; }
  msdos::Dos& dos() { return dos_; }
  ega::PlanarAdapter& adapter() { return adapter_; }

  pc::FarPtr line() const { return {kDataSegment, kLineOffset}; }
  pc::FarPtr spool_path_z() const { return {kDataSegment, kSpoolPathZOffset}; }

  // Writes a length-prefixed line into the model's memory.
  void SetLine(std::span<const uint8_t> characters);
  void SetLine(const std::string& characters);
  // SpoolPathZ for a DOS path: the length counts the closing zero byte.
  void SetSpoolPath(const std::string& dos_path);

  std::vector<uint8_t> Read(uint16_t offset, uint16_t count) const;
  void Write(uint16_t offset, std::span<const uint8_t> bytes);

  std::filesystem::path HostSpoolPath() const { return drive_.path() / "QUARN.TMP"; }
  bool SpoolExists() const { return std::filesystem::exists(HostSpoolPath()); }
  std::vector<uint8_t> SpoolBytes() const;
  void WriteSpool(std::span<const uint8_t> bytes);

  // True when the current process holds no handle beyond DOS's predefined five.
  bool NoFileHandleOpen() const;

  // Records every trace event from now on.
  void StartTrace();
  // Everything recorded so far, the writes since the last pause included.
  const std::vector<pc::TraceEvent>& trace() {
    machine_.FlushTrace();
    return trace_;
  }
  // AX of each DOS call recorded.
  std::vector<uint16_t> DosCalls() const;

  // DOS calls made from now on do not count as allocations of the caller.
  void PauseCountingInsideDos();

  // Fills every plane with one byte, so that untouched video memory shows.
  void FillPlanes(uint8_t value);
  std::vector<std::vector<uint8_t>> Planes() const;

 private:
  pc::Machine machine_;
  msdos::Dos dos_{machine_};
  ega::PlanarAdapter adapter_{machine_, 480};
  TempDirectory drive_;
  std::vector<pc::TraceEvent> trace_;
};

}  // namespace picture_test
