// SPDX-License-Identifier: GPL-3.0-or-later
// Register marshalling for INT 21h: reads the function and its arguments from
// the registers, calls the kernel, and leaves the result as DOS does (carry clear
// and the value in AX, or carry set and the error code in AX).
#pragma once

#include <cstdint>

#include "machine/cpu.h"

namespace msdos {

class Kernel;

inline constexpr uint8_t kDosInterrupt = 0x21;
inline constexpr uint8_t kMultiplexInterrupt = 0x2F;

// Function numbers (AH).
inline constexpr uint8_t kSetVector = 0x25;
inline constexpr uint8_t kGetVersion = 0x30;
inline constexpr uint8_t kStayResident = 0x31;
inline constexpr uint8_t kGetVector = 0x35;
inline constexpr uint8_t kCreateFile = 0x3C;
inline constexpr uint8_t kOpenFile = 0x3D;
inline constexpr uint8_t kCloseFile = 0x3E;
inline constexpr uint8_t kReadFile = 0x3F;
inline constexpr uint8_t kWriteFile = 0x40;
inline constexpr uint8_t kDeleteFile = 0x41;
inline constexpr uint8_t kMoveFilePointer = 0x42;
inline constexpr uint8_t kAllocateMemory = 0x48;
inline constexpr uint8_t kFreeMemory = 0x49;
inline constexpr uint8_t kResizeMemory = 0x4A;
inline constexpr uint8_t kEndProgram = 0x4C;
inline constexpr uint8_t kSetPsp = 0x50;
inline constexpr uint8_t kGetPsp = 0x51;
inline constexpr uint8_t kGetPspAlias = 0x62;

// Access modes of function 3Dh.
inline constexpr uint8_t kReadAccess = 0;
inline constexpr uint8_t kWriteAccess = 1;
inline constexpr uint8_t kReadWriteAccess = 2;
inline constexpr uint8_t kAccessModeMask = 0x07;

// File attributes of function 3Ch.
inline constexpr uint16_t kReadOnlyAttribute = 0x01;

// Methods of function 42h.
inline constexpr uint8_t kSeekFromStart = 0;
inline constexpr uint8_t kSeekFromCurrent = 1;
inline constexpr uint8_t kSeekFromEnd = 2;

// DOS scans a name for its terminating zero this far.
inline constexpr uint16_t kNameScanBytes = 256;

// The INT 21h routine; `kernel` is the Kernel it serves.
void ServeInt21(void* kernel, pc::Cpu& cpu);

}  // namespace msdos
