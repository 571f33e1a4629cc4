// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/pc_rig.h"

#include <stdexcept>

#include "plugin/quarn_program.h"

namespace testing_support {

// Builds a PC from parts that all refer to one machine, then starts QUARN under its DOS and calls
// it through QJ. Line and slot use the first entry in QJ's registration list, so they need a
// started copy that has registered.
PcRig::PcRig(RigOptions options)
    : machine_(std::make_unique<pc::Machine>()),
      dos_(std::make_unique<msdos::Dos>(*machine_)),
      adapter_(std::make_unique<ega::PlanarAdapter>(*machine_, options.scan_lines)),
      qj_(std::make_unique<qj::QjHost>(*machine_, *dos_, options.qj)) {
  dos_->MountDrive('C', drive_.path());
  dos_->SetCurrentDirectory('C', "\\");
  if (options.qj_present) qj_->Install();
}

msdos::ExecResult PcRig::StartQuarn(const std::string& dos_path) {
  // In "C:\PLUG\QUARN.EXE" the last backslash is at 7, so "C:\PLUG" is made; at 2 it is the
  // root's, and nothing needs making.
  if (const auto slash = dos_path.rfind('\\'); slash != std::string::npos && slash > 2) {
    if (const auto host = dos_->HostPath(dos_path.substr(0, slash))) {
      std::filesystem::create_directories(*host);
    }
  }
  const msdos::ExecResult result = dos_->Exec(quarn::plugin::QuarnExecutable(), dos_path);
  if (quarn_psp_ == 0) quarn_psp_ = result.psp;
  return result;
}

uint8_t PcRig::slot() const {
  if (qj_->registrations().empty()) throw std::logic_error("QUARN did not register");
  return qj_->registrations().front().slot;
}

qj::CallResult PcRig::Line(const std::string& text) {
  return qj_->CallLine(slot(), {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

}  // namespace testing_support
