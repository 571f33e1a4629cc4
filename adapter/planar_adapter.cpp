#include "adapter/planar_adapter.h"

#include <algorithm>
#include <stdexcept>

namespace ega {

namespace {

constexpr uint16_t kPorts[] = {kSequencerIndex, kSequencerData, kGraphicsIndex, kGraphicsData};
constexpr uint8_t kFloatingBus = 0xFF;

// The Sequencer and Graphics Controller as a 16-colour graphics mode set leaves
// them: all planes writable, write mode 0, no rotation, replace, bit mask FFh.
constexpr std::array<uint8_t, kSequencerRegisters> kSequencerAfterModeSet{0x03, 0x01, 0x0F, 0x00,
                                                                          0x06};
constexpr std::array<uint8_t, kGraphicsRegisters> kGraphicsAfterModeSet{
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF};

constexpr Rgb Hex(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
          static_cast<uint8_t>(rgb)};
}

}  // namespace

const std::array<Rgb, 16> kStandardPalette{
    Hex(0x000000), Hex(0x0000AA), Hex(0x00AA00), Hex(0x00AAAA), Hex(0xAA0000), Hex(0xAA00AA),
    Hex(0xAA5500), Hex(0xAAAAAA), Hex(0x555555), Hex(0x5555FF), Hex(0x55FF55), Hex(0x55FFFF),
    Hex(0xFF5555), Hex(0xFF55FF), Hex(0xFFFF55), Hex(0xFFFFFF)};

PlanarAdapter::PlanarAdapter(pc::Machine& machine, int scan_lines) : scan_lines_(scan_lines) {
  if (scan_lines != 480 && scan_lines != 350) {
    throw std::invalid_argument("the adapter shows 480 or 350 scan lines");
  }
  std::copy(kSequencerAfterModeSet.begin(), kSequencerAfterModeSet.end(), sequencer_.begin());
  std::copy(kGraphicsAfterModeSet.begin(), kGraphicsAfterModeSet.end(), graphics_.begin());
  machine.AttachPorts(kPorts, this);
  // Writes go straight into the registers and planes: the redraw's hot path.
  machine.WirePortToRegister(kSequencerIndex, &sequencer_index_);
  machine.WirePortToRegisterFile(kSequencerData, &sequencer_index_, sequencer_);
  machine.WirePortToRegister(kGraphicsIndex, &graphics_index_);
  machine.WirePortToRegisterFile(kGraphicsData, &graphics_index_, graphics_);
  machine.AttachVideo(this);
  machine.AttachPlanarMemory(
      {{planes_[0].data(), planes_[1].data(), planes_[2].data(), planes_[3].data()},
       &sequencer_[kMapMaskRegister]});
}

void PlanarAdapter::OutByte(uint16_t port, uint8_t value) {
  switch (port) {
    case kSequencerIndex:
      sequencer_index_ = value;
      break;
    case kSequencerData:
      sequencer_[sequencer_index_] = value;
      break;
    case kGraphicsIndex:
      graphics_index_ = value;
      break;
    case kGraphicsData:
      graphics_[graphics_index_] = value;
      break;
    default:
      break;
  }
}

uint8_t PlanarAdapter::InByte(uint16_t port) {
  switch (port) {
    case kSequencerIndex:
      return sequencer_index_;
    case kSequencerData:
      return sequencer_index_ < kSequencerRegisters ? sequencer_[sequencer_index_] : kFloatingBus;
    case kGraphicsIndex:
      return graphics_index_;
    case kGraphicsData:
      return graphics_index_ < kGraphicsRegisters ? graphics_[graphics_index_] : kFloatingBus;
    default:
      return kFloatingBus;
  }
}

uint8_t PlanarAdapter::PixelIndex(int x, int y) const {
  if (x < 0 || x >= kScreenWidth || y < 0) throw std::out_of_range("pixel outside the planes");
  const auto offset = static_cast<uint16_t>(uint32_t(y) * kBytesPerScanLine + uint32_t(x) / 8);
  const int bit = 7 - x % 8;
  uint8_t index = 0;
  for (int k = 0; k < kPlaneCount; ++k) {
    index |= static_cast<uint8_t>(((planes_[static_cast<size_t>(k)][offset] >> bit) & 1) << k);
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
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t(width) * size_t(height) * 3);
  for (int row = y; row < y + height; ++row) {
    for (int column = x; column < x + width; ++column) {
      const Rgb& colour = kStandardPalette[PixelIndex(column, row)];
      rgb.push_back(colour.r);
      rgb.push_back(colour.g);
      rgb.push_back(colour.b);
    }
  }
  return rgb;
}

}  // namespace ega
