// SPDX-License-Identifier: GPL-3.0-or-later
// DOS error codes, as INT 21h returns them in AX with the carry flag set.
#pragma once

#include <cstdint>

namespace msdos {

inline constexpr uint16_t kInvalidFunction = 1;
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kPathNotFound = 3;
inline constexpr uint16_t kTooManyOpenFiles = 4;
inline constexpr uint16_t kAccessDenied = 5;
inline constexpr uint16_t kInvalidHandle = 6;
inline constexpr uint16_t kMemoryBlocksDestroyed = 7;
inline constexpr uint16_t kInsufficientMemory = 8;
inline constexpr uint16_t kInvalidMemoryBlock = 9;
inline constexpr uint16_t kInvalidAccessCode = 12;

}  // namespace msdos
