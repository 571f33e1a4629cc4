// SPDX-License-Identifier: GPL-3.0-or-later
// Reads QUARN's resident state from outside, as a debugger would: from the
// machine's memory, given the PSP DOS gave QUARN. The tool and the test
// harnesses learn where the spool file lies, the width in use and the rest
// only through this, so the place of each field is written down once, here
// and in the headers that name the offsets.
//
// QUARN's memory block, from its PSP (paragraphs):
//   PSP + 000h   the PSP, 256 bytes, DOS's
//   PSP + 010h   the code segment, 4 KiB: the routines' far addresses
//   PSP + 110h   the data segment: initialised data from the load image up
//                to 08C0h, cleared data above it, up to the stack at 10A0h
//
// The data segment (offsets):
//   0000  emblem, 1152 bytes          picture/picture_state.h
//   0480  grey ramp, 4
//   0484  row accumulator, 58
//   04BE  read buffer, 57
//   04F7  plane accumulators, 4
//   04FB  spool file handle, word
//   0500  the PSP, as start-up recorded it   dos/runtime.h
//   0510  host version, 2             host/host_link.h
//   0512  plug-in status; 0513 QJ's slot for QUARN
//   0514  start, line and spare handlers, far pointers
//   0524  registration block, 18
//   0536  QJ's station information, send text and spare service entries
//   0560  message, 67                 plugin/plugin_state.h
//   05A3  RowBytes
//   05A4  ProgramDir, SpoolPath, SpoolPathZ: length-prefixed, 256 each
//   08A4  station information, 614
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/cpu.h"

namespace quarn::plugin {

class ResidentState {
 public:
  // `memory` must outlive this; nothing is written to it.
  ResidentState(const pc::Cpu& memory, uint16_t psp) : memory_(&memory), psp_(psp) {}

  uint16_t psp() const { return psp_; }
  uint16_t code_segment() const;
  uint16_t data_segment() const;
  pc::FarPtr Near(uint16_t offset) const { return {data_segment(), offset}; }

  // The width in use, in spool-file bytes a row; 0 while no picture is announced.
  uint8_t RowBytes() const;
  // The paths the start call builds beside the program file; empty before it.
  std::string ProgramDir() const;
  std::string SpoolPath() const;
  // SpoolPath with the zero byte that ends it for DOS.
  std::string SpoolPathZ() const;
  // The station information QJ fills at each start call.
  std::string OwnStation() const;
  std::string PeerStation() const;
  std::string PeerName() const;
  // The host link: QJ's slot for QUARN and the status of the last call.
  uint8_t PluginSlot() const;
  uint8_t PluginStatus() const;

  // Any field of the data segment, at an offset the headers above name.
  uint8_t Byte(uint16_t offset) const;
  std::vector<uint8_t> Bytes(uint16_t offset, uint16_t count) const;
  // A length-prefixed string.
  std::string String(uint16_t offset) const;

 private:
  const pc::Cpu* memory_;
  uint16_t psp_;
};

}  // namespace quarn::plugin
