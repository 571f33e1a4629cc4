// SPDX-License-Identifier: GPL-3.0-or-later
// The row decoder: one row line of 7-bit characters becomes one row of packed
// 2-bit pixels in RowAccumulator, which is then appended to the spool file.
#pragma once

#include <cstdint>

#include "machine/cpu.h"
#include "picture/picture_state.h"

namespace quarn::picture {

// The widest row the accumulator holds, with its working byte above it.
inline constexpr uint16_t kWidestRowBytes = kRowAccumulatorBytes - 1;

// `line` is a length-prefixed string; `spool_path_z` is SpoolPathZ, whose
// characters after the length byte end in a zero byte. RowAccumulator lies at
// DS:kRowAccumulatorOffset and keeps its content from call to call. An empty
// line changes nothing and opens nothing. A row_bytes above kWidestRowBytes
// would run past the accumulator; such a call does nothing.
void DecodeAndAppendRow(pc::Cpu& cpu, pc::FarPtr line, pc::FarPtr spool_path_z, uint16_t row_bytes);

}  // namespace quarn::picture
