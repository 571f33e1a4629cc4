// SPDX-License-Identifier: GPL-3.0-or-later
// A program file as the loader sees it: the header fields of a DOS executable,
// the load image, and the native routines that stand in for its machine code.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "machine/cpu.h"

namespace pc {

// Segments here are relative to the load segment (the paragraph after the PSP),
// as in an executable's header before relocation.
struct ExecutableHeader {
  uint16_t load_image_bytes = 0;
  uint16_t min_extra_paragraphs = 0;
  uint16_t max_extra_paragraphs = 0;
  uint16_t initial_ss = 0;
  uint16_t initial_sp = 0;
  uint16_t initial_cs = 0;
  uint16_t initial_ip = 0;
};

// Native code at a place in the image. The loader hands each routine the load
// segment, as relocation hands real code its segment fix-ups.
using NativeCode = std::function<void(Cpu& cpu, uint16_t load_segment)>;

struct CodePlacement {
  uint16_t segment;  // relative to the load segment
  uint16_t offset;
  NativeCode code;
};

struct Executable {
  ExecutableHeader header;
  // The bytes the loader copies to the load segment; shorter than the header's
  // load_image_bytes only when the rest is zero.
  std::span<const uint8_t> load_image;
  std::span<const CodePlacement> code;
};

}  // namespace pc
