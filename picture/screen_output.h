// SPDX-License-Identifier: GPL-3.0-or-later
// Screen output: the spool file drawn into planar video memory from scan line
// 112 in four grey levels, and the built-in emblem at x 512, y 0.
#pragma once

#include <cstdint>

#include "machine/cpu.h"
#include "picture/picture_state.h"

namespace quarn::picture {

inline constexpr uint16_t kSequencerIndexPort = 0x3C4;
inline constexpr uint16_t kSequencerDataPort = 0x3C5;
inline constexpr uint8_t kMapMaskIndex = 0x02;
inline constexpr uint8_t kAllPlanes = 0x0F;
inline constexpr uint16_t kVideoSegment = 0xA000;
inline constexpr uint16_t kBytesPerScanLine = 80;

// Scan line 112, byte column 0.
inline constexpr uint16_t kPictureOffset = 112 * kBytesPerScanLine;
// Scan line 0, byte column 64 (x 512).
inline constexpr uint16_t kEmblemScreenOffset = 64;
inline constexpr uint16_t kEmblemRows = 48;
inline constexpr uint16_t kEmblemRowBytes = 24;
inline constexpr uint16_t kEmblemScreenBytes = kEmblemRowBytes / 4;

// Reads the spool file named by SpoolPathZ in pieces of row_bytes and draws one
// scan line per piece. ReadBuffer is never cleared: a short last piece is drawn
// at full width with what earlier reads left behind it. A row_bytes above
// kReadBufferBytes would overrun ReadBuffer; such a call does nothing.
void RedrawPicture(pc::Cpu& cpu, pc::FarPtr spool_path_z, uint16_t row_bytes);

// Draws the Emblem at DS:kEmblemOffset over x 512 to 559 on scan lines 0 to 47.
void StampEmblem(pc::Cpu& cpu);

}  // namespace quarn::picture
