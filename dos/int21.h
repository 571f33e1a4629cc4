// SPDX-License-Identifier: GPL-3.0-or-later
// The DOS operations QUARN uses. Each call loads the registers DOS expects and
// issues INT 21h; results come back as DOS gives them (carry set on failure).
#pragma once

#include <cstdint>

#include "machine/cpu.h"

namespace quarn::dos {

inline constexpr uint8_t kDosInterrupt = 0x21;

inline constexpr uint8_t kGetVersion = 0x30;
inline constexpr uint8_t kStayResident = 0x31;
inline constexpr uint8_t kCreateFile = 0x3C;
inline constexpr uint8_t kOpenFile = 0x3D;
inline constexpr uint8_t kCloseFile = 0x3E;
inline constexpr uint8_t kReadFile = 0x3F;
inline constexpr uint8_t kWriteFile = 0x40;
inline constexpr uint8_t kDeleteFile = 0x41;
inline constexpr uint8_t kMoveFilePointer = 0x42;
inline constexpr uint8_t kEndProgram = 0x4C;

inline constexpr uint8_t kReadWriteAccess = 2;
inline constexpr uint8_t kFromStart = 0;
inline constexpr uint8_t kFromEnd = 2;
inline constexpr uint16_t kNormalAttribute = 0;
inline constexpr uint16_t kStandardOutput = 1;
// Handles 0 to 4 are the ones DOS opens for every process.
inline constexpr uint16_t kPredefinedHandles = 5;

// Carry clear: value is the handle or the byte count. Carry set: value is the
// DOS error code.
struct DosResult {
  bool failed;
  uint16_t value;
};

// Major version in AL.
uint8_t GetVersionMajor(pc::Cpu& cpu);
// Names are zero-terminated; the far address points at the first character.
DosResult Open(pc::Cpu& cpu, pc::FarPtr name, uint8_t access);
DosResult Create(pc::Cpu& cpu, pc::FarPtr name, uint16_t attribute);
void Close(pc::Cpu& cpu, uint16_t handle);
DosResult Read(pc::Cpu& cpu, uint16_t handle, pc::FarPtr buffer, uint16_t count);
DosResult Write(pc::Cpu& cpu, uint16_t handle, pc::FarPtr data, uint16_t count);
void Delete(pc::Cpu& cpu, pc::FarPtr name);
// Carry clear: position is the new file pointer (DX:AX), the file's length for
// MoveToEnd. Carry set: error is the DOS error code.
struct MoveResult {
  bool failed;
  uint32_t position;
  uint16_t error;
};
MoveResult MoveToEnd(pc::Cpu& cpu, uint16_t handle);
MoveResult MoveFromStart(pc::Cpu& cpu, uint16_t handle, uint32_t position);
// Neither returns to the caller on a real machine; here they hand control back to
// the loader, which unwinds the program.
[[noreturn]] void StayResident(pc::Cpu& cpu, uint8_t exit_code, uint16_t paragraphs);
[[noreturn]] void EndProgram(pc::Cpu& cpu, uint8_t exit_code);

}  // namespace quarn::dos
