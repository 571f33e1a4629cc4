// SPDX-License-Identifier: GPL-3.0-or-later
// The work a picture transfer cannot do without, and nothing else: each row line
// decoded into a row and appended to a spool held in memory, then every row read
// back one at a time and drawn into four planes, four plane bytes per
// destination byte. No DOS, no machine, no adapter.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace bench {

class BareKernel {
 public:
  explicit BareKernel(uint16_t row_bytes);
  // One row line without its terminator: decode, append, redraw everything.
  void RowLine(std::span<const uint8_t> line);
  const std::array<uint8_t, 0x10000>& plane(int k) const { return planes_[static_cast<size_t>(k)]; }

 private:
  void Redraw();

  uint16_t row_bytes_;
  std::array<uint8_t, 58> accumulator_{};
  std::array<uint8_t, 57> read_buffer_{};
  std::vector<uint8_t> spool_;
  std::array<std::array<uint8_t, 0x10000>, 4> planes_{};
};

}  // namespace bench
