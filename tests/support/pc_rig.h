// SPDX-License-Identifier: GPL-3.0-or-later
// A whole PC for QUARN's tests: DOS with drive C: on a temporary directory, the
// planar adapter, QJ resident (unless absent), and QUARN started from C:\PLUG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "adapter/planar_adapter.h"
#include "machine/machine.h"
#include "msdos/dos.h"
#include "plugin/resident_state.h"
#include "qj/qj_host.h"
#include "support/temp_directory.h"

namespace testing_support {

inline constexpr char kDefaultProgramPath[] = "C:\\PLUG\\QUARN.EXE";

struct RigOptions {
  bool qj_present = true;
  qj::QjConfig qj;
  int scan_lines = 480;
};

class PcRig {
 public:
  explicit PcRig(RigOptions options = {});

  // Starts QUARN as DOS would from the given path; its directory is made on the drive.
  msdos::ExecResult StartQuarn(const std::string& dos_path = kDefaultProgramPath);
  // The resident state of the first copy started.
  quarn::plugin::ResidentState quarn() const { return {*machine_, quarn_psp_}; }
  uint16_t quarn_psp() const { return quarn_psp_; }

  // QJ's calls into the first registered copy.
  qj::CallResult Start() { return qj().CallStart(slot()); }
  qj::CallResult Line(const std::string& text_with_terminator);
  uint8_t slot() const;

  // A length-prefixed string of QUARN's data segment, as text.
  std::string DsString(uint16_t offset) const { return quarn().String(offset); }
  uint8_t DsByte(uint16_t offset) const { return quarn().Byte(offset); }
  std::vector<uint8_t> DsBytes(uint16_t offset, uint16_t count) const {
    return quarn().Bytes(offset, count);
  }

  const std::filesystem::path& drive() const { return drive_.path(); }
  pc::Machine& machine() { return *machine_; }
  msdos::Dos& dos() { return *dos_; }
  ega::PlanarAdapter& adapter() { return *adapter_; }
  qj::QjHost& qj() { return *qj_; }
  const qj::QjHost& qj() const { return *qj_; }

 private:
  TempDirectory drive_;
  std::unique_ptr<pc::Machine> machine_;
  std::unique_ptr<msdos::Dos> dos_;
  std::unique_ptr<ega::PlanarAdapter> adapter_;
  std::unique_ptr<qj::QjHost> qj_;
  uint16_t quarn_psp_ = 0;
};

}  // namespace testing_support
