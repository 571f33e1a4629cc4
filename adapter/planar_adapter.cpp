// SPDX-License-Identifier: GPL-3.0-or-later
#include "adapter/planar_adapter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace ega {

namespace {

constexpr uint16_t kPorts[] = {kSequencerIndex, kSequencerData, kGraphicsIndex, kGraphicsData};
constexpr uint8_t kFloatingBus = 0xFF;
constexpr uint8_t kPlaneBits = 0x0F;  // the Map Mask's bits that select planes

// The casts keep the low eight bits of each shifted value: 0xAA5500 gives r = 0xAA, g = 0x55, b =
// 0x00.
constexpr Rgb Hex(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
          static_cast<uint8_t>(rgb)};
}

uint8_t Value(pc::DeviceByte byte) { return static_cast<uint8_t>(byte); }

// A plane byte's eight bits spread over the eight bytes of a word, bit 7 (the
// leftmost pixel) into the lowest byte, so that the four planes' words, each
// shifted by its plane number, give eight pixels' colour indices at once.
constexpr std::array<uint64_t, 256> kSpreadBits = [] {
  std::array<uint64_t, 256> table{};
  for (unsigned value = 0; value < 256; ++value) {
    for (unsigned bit = 0; bit < 8; ++bit) {
      if (value & (0x80u >> bit)) table[value] |= uint64_t{1} << (8 * bit);
    }
  }
  return table;
}();

}  // namespace

namespace {

constexpr std::array<Rgb, 16> kPalette{Hex(0x000000), Hex(0x0000AA), Hex(0x00AA00), Hex(0x00AAAA),
                                       Hex(0xAA0000), Hex(0xAA00AA), Hex(0xAA5500), Hex(0xAAAAAA),
                                       Hex(0x555555), Hex(0x5555FF), Hex(0x55FF55), Hex(0x55FFFF),
                                       Hex(0xFF5555), Hex(0xFF55FF), Hex(0xFFFF55), Hex(0xFFFFFF)};

// Each palette colour's three bytes and a spare, stored at once.
constexpr std::array<std::array<uint8_t, 4>, 16> kColourBytes = [] {
  std::array<std::array<uint8_t, 4>, 16> table{};
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = {kPalette[i].r, kPalette[i].g, kPalette[i].b, 0};
  }
  return table;
}();

}  // namespace

const std::array<Rgb, 16> kStandardPalette = kPalette;

// Gives the address of the member itself, so the constructor can put it in the write table and
// InByte can read through it.
pc::DeviceByte* Sequencer::Register(uint8_t at) {
  switch (at) {
    case 0:
      return &reset;
    case 1:
      return &clocking_mode;
    case kMapMaskRegister:
      return &map_mask;
    case 3:
      return &character_map_select;
    case 4:
      return &memory_mode;
    default:
      return nullptr;
  }
}

pc::DeviceByte* GraphicsController::Register(uint8_t at) {
  switch (at) {
    case 0:
      return &set_reset;
    case 1:
      return &enable_set_reset;
    case 2:
      return &color_compare;
    case 3:
      return &data_rotate;
    case kReadMapSelectRegister:
      return &read_map_select;
    case 5:
      return &graphics_mode;
    case 6:
      return &miscellaneous;
    case 7:
      return &color_dont_care;
    case 8:
      return &bit_mask;
    default:
      return nullptr;
  }
}

PlanarAdapter::PlanarAdapter(pc::Machine& machine, int scan_lines)
    : machine_(machine),
      scan_lines_(scan_lines),
      planes_(static_cast<Planes*>(std::calloc(1, sizeof(Planes)))) {
  if (scan_lines != 480 && scan_lines != 350) {
    throw std::invalid_argument("the adapter shows 480 or 350 scan lines");
  }
  if (!planes_) throw std::bad_alloc();
  for (size_t at = 0; at < 256; ++at) {
    pc::DeviceByte* const in_sequencer = sequencer_.Register(static_cast<uint8_t>(at));
    sequencer_by_index_[at] = in_sequencer != nullptr ? in_sequencer : &no_register_;
    pc::DeviceByte* const in_graphics = graphics_.Register(static_cast<uint8_t>(at));
    graphics_by_index_[at] = in_graphics != nullptr ? in_graphics : &no_register_;
  }
  // A write reaches every plane whose bit the Map Mask sets; the high four bits
  // select nothing.
  for (size_t value = 0; value < map_mask_targets_.size(); ++value) {
    pc::PlaneTarget& target = map_mask_targets_[value];
    target.mask = static_cast<uint8_t>(value & kPlaneBits);
    for (size_t k = 0; k < kPlaneCount; ++k) {
      if (target.mask & (1u << k)) target.planes[target.count++] = (*planes_)[k].data();
    }
    if (target.count == 1) target.single = target.planes[0];
  }
  machine.AttachPorts(kPorts, this);
  try {
    machine.WireRegisterFile({kSequencerIndex, kSequencerData, &sequencer_.index,
                              sequencer_by_index_, kMapMaskRegister});
    machine.WireRegisterFile({kGraphicsIndex, kGraphicsData, &graphics_.index, graphics_by_index_});
    machine.AttachVideo(this, map_mask_targets_, Value(sequencer_.map_mask));
  } catch (...) {
    machine.DetachPorts(kPorts, this);
    throw;
  }
}

PlanarAdapter::~PlanarAdapter() {
  // Runs while the registers and planes still exist, in the reverse of the order of attaching.
  machine_.DetachVideo(this);
  machine_.DetachPorts(kPorts, this);
}

uint8_t PlanarAdapter::InByte(uint16_t port) {
  switch (port) {
    case kSequencerIndex:
      return Value(sequencer_.index);
    case kSequencerData: {
      // Asks Register and not the write table: a missing register then reads as 0xFF, not as the
      // byte last written to no_register_.
      const pc::DeviceByte* const reg = sequencer_.Register(Value(sequencer_.index));
      return reg != nullptr ? Value(*reg) : kFloatingBus;
    }
    case kGraphicsIndex:
      return Value(graphics_.index);
    case kGraphicsData: {
      const pc::DeviceByte* const reg = graphics_.Register(Value(graphics_.index));
      return reg != nullptr ? Value(*reg) : kFloatingBus;
    }
    default:
      return kFloatingBus;
  }
}

// Read mode 0.
uint8_t PlanarAdapter::ReadVideo(uint16_t offset) {
  return Value((*planes_)[Value(graphics_.read_map_select) & 3][offset]);
}

// The planes are device memory; the host sees their bytes as unsigned char,
// which may view any object.
std::span<const uint8_t> PlanarAdapter::plane(int k) const {
  return {reinterpret_cast<const uint8_t*>((*planes_)[static_cast<size_t>(k)].data()), kPlaneBytes};
}

std::span<uint8_t> PlanarAdapter::plane(int k) {
  return {reinterpret_cast<uint8_t*>((*planes_)[static_cast<size_t>(k)].data()), kPlaneBytes};
}

uint8_t PlanarAdapter::PixelIndex(int x, int y) const {
  if (x < 0 || x >= kScreenWidth || y < 0) throw std::out_of_range("pixel outside the planes");
  const auto offset = static_cast<uint16_t>(uint32_t(y) * kBytesPerScanLine + uint32_t(x) / 8);
  const int bit = 7 - x % 8;
  uint8_t index = 0;
  for (int k = 0; k < kPlaneCount; ++k) {
    index |=
        static_cast<uint8_t>(((Value((*planes_)[static_cast<size_t>(k)][offset]) >> bit) & 1) << k);
  }
  return index;
}

std::vector<uint8_t> PlanarAdapter::RenderRgb() const {
  return RenderRgb(0, 0, kScreenWidth, scan_lines_);
}

std::vector<uint8_t> PlanarAdapter::RenderRgb(int x, int y, int width, int height) const {
  if (x < 0 || y < 0 || width < 0 || height < 0 || x + width > kScreenWidth) {
    throw std::out_of_range("rectangle outside the planes");
  }
  // One byte more for the last pixel's store, given back at the end.
  std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3 + 1);
  uint8_t* out = rgb.data();
  std::array<const pc::DeviceByte*, kPlaneCount> planes;
  for (size_t k = 0; k < kPlaneCount; ++k) planes[k] = (*planes_)[k].data();
  for (int row = y; row < y + height; ++row) {
    // The scan line's offset wraps within the 64 KB planes, as PixelIndex's does.
    const auto line = static_cast<uint16_t>(uint32_t(row) * kBytesPerScanLine);
    for (int column = x; column < x + width;) {
      const auto offset = static_cast<uint16_t>(line + column / 8);
      uint64_t indices = 0;
      for (size_t k = 0; k < kPlaneCount; ++k) {
        indices |= kSpreadBits[Value(planes[k][offset])] << k;
      }
      // The pixels of this byte that lie in the rectangle, bit 7 leftmost,
      // each a four-byte store whose last byte the next pixel overwrites.
      const int first = column % 8;
      const int count = std::min(8 - first, x + width - column);
      indices >>= 8 * first;
      for (int pixel = 0; pixel < count; ++pixel, indices >>= 8, out += 3) {
        std::memcpy(out, kColourBytes[indices & 0x0F].data(), 4);
      }
      column += count;
    }
  }
  rgb.pop_back();
  return rgb;
}

}  // namespace ega
