// SPDX-License-Identifier: GPL-3.0-or-later
// Run-time start-up: what runs before the program's main body. It records the
// PSP segment DOS passed, points DS at the data segment and clears the
// uninitialised data.
#pragma once

#include <cstdint>

#include "machine/cpu.h"

namespace quarn::dos {

// PSP fields the program reads.
inline constexpr uint16_t kPspBlockEndOffset = 0x02;     // segment just past the memory block
inline constexpr uint16_t kPspEnvironmentOffset = 0x2C;  // environment segment

// DS offset of the recorded PSP segment.
inline constexpr uint16_t kProgramPspOffset = 0x0500;
inline constexpr uint16_t kRuntimeStateEnd = kProgramPspOffset + 2;

// Entered with DS = PSP, as DOS starts a program. Afterwards DS is the data
// segment and bytes [uninitialised_begin, uninitialised_end) of it are zero.
void RunTimeStartUp(pc::Cpu& cpu, uint16_t data_segment, uint16_t uninitialised_begin,
                    uint16_t uninitialised_end);

// QUARN's own PSP segment, as recorded at start-up.
uint16_t ProgramPsp(const pc::Cpu& cpu);

}  // namespace quarn::dos
