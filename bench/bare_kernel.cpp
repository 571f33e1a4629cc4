// SPDX-License-Identifier: GPL-3.0-or-later
#include "bare_kernel.h"

#include <cstring>

namespace bench {

namespace {

constexpr uint8_t kGreyRamp[4] = {0, 8, 7, 15};

// The same plane expansion the screen output uses: four pixels of a spool byte
// as one nibble per plane, the low nibble of byte k holding plane k, leftmost
// pixel in the nibble's bit 3.
constexpr std::array<uint32_t, 256> BuildNibbles() {
  std::array<uint32_t, 256> table{};
  for (size_t s = 0; s < 256; ++s) {
    uint32_t nibbles = 0;
    for (int m = 0; m < 4; ++m) {
      const uint8_t colour = kGreyRamp[(s >> (2 * m)) & 3];
      for (int k = 0; k < 4; ++k) {
        if ((colour >> k) & 1) nibbles |= uint32_t{1} << (8 * k + 3 - m);
      }
    }
    table[s] = nibbles;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kNibbles = BuildNibbles();

}  // namespace

BareKernel::BareKernel(uint16_t row_bytes) : row_bytes_(row_bytes) {}

void BareKernel::RowLine(std::span<const uint8_t> line) {
  if (line.empty()) return;
  const unsigned top = 8u * row_bytes_ - 7;
  for (const uint8_t c : line) {
    // R = (R >> 7) | ((c & 7Fh) << (8 * RowBytes - 7)), byte by byte.
    for (uint16_t i = 0; i < row_bytes_; ++i) {
      const uint8_t next = i + 1 < row_bytes_ ? accumulator_[i + 1] : 0;
      accumulator_[i] = static_cast<uint8_t>((accumulator_[i] >> 7) | (next << 1));
    }
    const unsigned value = c & 0x7Fu;
    const unsigned byte = top / 8, bit = top % 8;
    accumulator_[byte] = static_cast<uint8_t>(accumulator_[byte] | (value << bit));
    if (byte + 1u < row_bytes_) {
      accumulator_[byte + 1] = static_cast<uint8_t>(accumulator_[byte + 1] | (value >> (8 - bit)));
    }
  }
  spool_.insert(spool_.end(), accumulator_.begin(), accumulator_.begin() + row_bytes_);
  Redraw();
}

void BareKernel::Redraw() {
  uint16_t destination = 112 * 80;
  const uint16_t destination_bytes = row_bytes_ / 2;
  for (size_t at = 0; at < spool_.size(); at += row_bytes_) {
    std::memcpy(read_buffer_.data(), spool_.data() + at, row_bytes_);
    for (uint16_t d = 0; d < destination_bytes; ++d) {
      const uint32_t planes =
          (kNibbles[read_buffer_[2u * d]] << 4) | kNibbles[read_buffer_[2u * d + 1]];
      for (int k = 3; k >= 0; --k)
        planes_[static_cast<size_t>(k)][destination] = static_cast<uint8_t>(planes >> (8 * k));
      ++destination;
    }
    destination = static_cast<uint16_t>(destination + 80 - destination_bytes);
  }
}

}  // namespace bench
