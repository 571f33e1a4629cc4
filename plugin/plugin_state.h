// SPDX-License-Identifier: GPL-3.0-or-later
// The plug-in state shared by the start and line handlers, and the handlers
// themselves. Everything lives in QUARN's data segment at fixed offsets.
#pragma once

#include <cstdint>

#include "machine/cpu.h"
#include "plugin/pascal_string.h"

namespace quarn::plugin {

inline constexpr uint16_t kStationInfoBytes = 614;
inline constexpr uint16_t kOwnStationField = 0;
inline constexpr uint16_t kPeerStationField = 10;
inline constexpr uint16_t kPeerNameField = 20;

// DS offsets. The message is initialised data; the rest is cleared at start-up.
inline constexpr uint16_t kMessageOffset = 0x0560;
inline constexpr uint16_t kMessageBytes = 67;
inline constexpr uint16_t kRowBytesOffset = kMessageOffset + kMessageBytes;
inline constexpr uint16_t kProgramDirOffset = kRowBytesOffset + 1;
inline constexpr uint16_t kSpoolPathOffset = kProgramDirOffset + kStringBytes;
inline constexpr uint16_t kSpoolPathZOffset = kSpoolPathOffset + kStringBytes;
inline constexpr uint16_t kStationInfoOffset = kSpoolPathZOffset + kStringBytes;
inline constexpr uint16_t kPluginStateBegin = kMessageOffset;
inline constexpr uint16_t kPluginStateEnd = kStationInfoOffset + kStationInfoBytes;

inline constexpr char kSpoolFileName[] = "QUARN.TMP";
// The longest ProgramDir whose spool name, with its zero byte, still fits in a
// length-prefixed string; a longer directory is refused.
inline constexpr uint8_t kLongestProgramDir = kStringMax - (sizeof kSpoolFileName - 1) - 1;

// Where the handlers lie in QUARN's code segment.
inline constexpr uint16_t kProgramEntryOffset = 0x0000;
inline constexpr uint16_t kPrepareTransferOffset = 0x0200;
inline constexpr uint16_t kHandleLineOffset = 0x0300;

inline pc::FarPtr Near(const pc::Cpu& cpu, uint16_t offset) { return {cpu.regs().ds, offset}; }

uint8_t RowBytes(const pc::Cpu& cpu);
void SetRowBytes(pc::Cpu& cpu, uint8_t row_bytes);

// The start handler: resets the transfer state, builds the spool paths beside the
// program file and has QJ fill the station information.
void PrepareTransfer(pc::Cpu& cpu);
// The line handler: one delivered line, a length-prefixed string at `line`.
void HandleLine(pc::Cpu& cpu, pc::FarPtr line);

}  // namespace quarn::plugin
