// SPDX-License-Identifier: GPL-3.0-or-later
#include "dos/runtime.h"

namespace quarn::dos {

void RunTimeStartUp(pc::Cpu& cpu, uint16_t data_segment, uint16_t uninitialised_begin,
                    uint16_t uninitialised_end) {
  pc::Registers& r = cpu.regs();
  // Saved first, because loading DS below overwrites the only register holding the PSP segment.
  const uint16_t psp = r.ds;
  r.ax = data_segment;
  r.ds = r.ax;
  cpu.FillBlock({data_segment, uninitialised_begin},
                static_cast<uint16_t>(uninitialised_end - uninitialised_begin), 0);
  // Stored after the fill, so a cleared range that covers this word cannot wipe the record.
  cpu.WriteWord({data_segment, kProgramPspOffset}, psp);
}

uint16_t ProgramPsp(const pc::Cpu& cpu) { return cpu.ReadWord({cpu.regs().ds, kProgramPspOffset}); }

}  // namespace quarn::dos
