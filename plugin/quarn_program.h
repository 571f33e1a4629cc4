// SPDX-License-Identifier: GPL-3.0-or-later
// QUARN's program file: the executable header that fixes its memory footprint,
// the load image with its initialised data, and the places of its code.
#pragma once

#include <cstdint>

#include "machine/executable.h"

namespace quarn::plugin {

inline constexpr uint16_t kParagraphBytes = 16;
inline constexpr uint16_t kPspParagraphs = 0x10;
inline constexpr uint16_t kLoadImageBytes = 6336;
inline constexpr uint16_t kExtraParagraphs = 0x00BE;
inline constexpr uint16_t kStackBytes = 0x0400;
inline constexpr uint16_t kResidentParagraphs =
    kPspParagraphs + kLoadImageBytes / kParagraphBytes + kExtraParagraphs;  // 602

// Segments relative to the load segment. The code comes first; the data segment
// follows it inside the load image; the stack ends the memory block.
inline constexpr uint16_t kCodeBytes = 0x1000;
inline constexpr uint16_t kDataSegment = kCodeBytes / kParagraphBytes;
inline constexpr uint16_t kStackSegment =
    kResidentParagraphs - kPspParagraphs - kStackBytes / kParagraphBytes;
// Bytes of the data segment held in the load image; the rest is cleared at start-up.
inline constexpr uint16_t kInitialisedDataBytes = kLoadImageBytes - kCodeBytes;
// Bytes of the data segment below the stack.
inline constexpr uint16_t kDataSegmentBytes = (kStackSegment - kDataSegment) * kParagraphBytes;

constexpr uint16_t DataSegmentOf(uint16_t load_segment) {
  return static_cast<uint16_t>(load_segment + kDataSegment);
}

inline constexpr char kHostMissingMessage[] =
    "QUARN.EXE V1.4 kan alleen als QJ Remote-Programma gestart worden.\r\n";

const pc::Executable& QuarnExecutable();

}  // namespace quarn::plugin
