// SPDX-License-Identifier: GPL-3.0-or-later
// Where the picture pipeline's module-level state lies in QUARN's data segment.
#pragma once

#include <cstdint>

namespace quarn::picture {

inline constexpr uint16_t kEmblemBytes = 1152;
inline constexpr uint16_t kGreyRampBytes = 4;
inline constexpr uint16_t kRowAccumulatorBytes = 58;
inline constexpr uint16_t kReadBufferBytes = 57;
inline constexpr uint16_t kPlaneAccumulatorBytes = 4;

// DS offsets. The emblem and the grey ramp are initialised data in the load image.
inline constexpr uint16_t kEmblemOffset = 0x0000;
inline constexpr uint16_t kGreyRampOffset = kEmblemOffset + kEmblemBytes;
inline constexpr uint16_t kRowAccumulatorOffset = kGreyRampOffset + kGreyRampBytes;
inline constexpr uint16_t kReadBufferOffset = kRowAccumulatorOffset + kRowAccumulatorBytes;
inline constexpr uint16_t kPlaneAccumulatorsOffset = kReadBufferOffset + kReadBufferBytes;
inline constexpr uint16_t kSpoolHandleOffset = kPlaneAccumulatorsOffset + kPlaneAccumulatorBytes;

inline constexpr uint16_t kPictureStateBegin = kEmblemOffset;
inline constexpr uint16_t kPictureStateEnd = kSpoolHandleOffset + 2;

}  // namespace quarn::picture
