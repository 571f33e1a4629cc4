// SPDX-License-Identifier: GPL-3.0-or-later
// The layout of the model-PC target's input (fuzz/fuzz_harness.h describes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"

namespace quarn_fuzz {

// Opcodes, the low three bits of an operation's first byte.
inline constexpr uint8_t kOpMask = 7;
inline constexpr uint8_t kOpStart = 0;
inline constexpr uint8_t kOpLastLine = 4;
inline constexpr uint8_t kOpRepeat = 5;
inline constexpr uint8_t kOpFault = 6;
inline constexpr uint8_t kOpReadOnly = 7;

// Set-up bits of byte 0 beside the shared ones (fuzz/fuzz_input.h).
inline constexpr uint8_t kPathMask = 7;
inline constexpr uint8_t kOldDos = 1 << 3;
inline constexpr uint8_t kLongLeftover = 1 << 6;
inline constexpr uint8_t kUntracedRun = 1 << 7;
// Bits of byte 1: the left-over spool file's bytes, and a second run when both
// top bits are set (a quarter of what the fuzzer makes: it costs a whole run).
inline constexpr uint8_t kLeftoverMask = 0x3F;
inline constexpr uint8_t kTwin = 0xC0;

// Every row line redraws the whole picture, so work grows with the square of
// the rows; an input ends once its calls have drawn this many video bytes (the
// picture's rows as the spool file holds them, and the emblem), traced or not.
// A left-over spool file of kLongLeftoverBytes reaches the rows that wrap round
// the video window (from row 707 on) in a few calls.
inline constexpr uint64_t kVideoWriteBudget = 60000;
inline constexpr int kMaxCalls = 1000;
inline constexpr size_t kLongLeftoverBytes = 708 * 42;

// The places QUARN may be started from, by bits 0-2 of the set-up byte. The
// last backslash decides the spool file's directory; one of 246 characters is
// refused and the spool file goes to the current directory.
extern const std::string kProgramPaths[8];

}  // namespace quarn_fuzz
