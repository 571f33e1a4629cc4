// The 16-colour planar display adapter: four 64 KB planes behind the A000h
// window, the Sequencer's index and data ports, and the Graphics Controller in
// the state a mode set leaves it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "machine/machine.h"

namespace ega {

inline constexpr uint16_t kSequencerIndex = 0x3C4;
inline constexpr uint16_t kSequencerData = 0x3C5;
inline constexpr uint16_t kGraphicsIndex = 0x3CE;
inline constexpr uint16_t kGraphicsData = 0x3CF;
inline constexpr uint8_t kMapMaskRegister = 2;
inline constexpr uint8_t kSequencerRegisters = 5;
inline constexpr uint8_t kGraphicsRegisters = 9;
inline constexpr int kPlaneCount = 4;
inline constexpr uint32_t kPlaneBytes = 0x10000;
inline constexpr int kScreenWidth = 640;
inline constexpr int kBytesPerScanLine = kScreenWidth / 8;

struct Rgb {
  uint8_t r, g, b;
  constexpr bool operator==(const Rgb&) const = default;
};

// The standard 16-colour palette.
extern const std::array<Rgb, 16> kStandardPalette;

class PlanarAdapter final : public pc::PortDevice, public pc::VideoWindow {
 public:
  // Attaches itself to the machine's ports and video window. scan_lines is the
  // mode QJ keeps: 480 or 350.
  PlanarAdapter(pc::Machine& machine, int scan_lines);

  void OutByte(uint16_t port, uint8_t value) override;
  uint8_t InByte(uint16_t port) override;
  // Write mode 0, no rotation, function replace, set/reset off, bit mask FFh:
  // the byte replaces that offset in every plane the Map Mask enables.
  void WriteVideo(uint16_t offset, uint8_t value) override {
    for (size_t k = 0; k < kPlaneCount; ++k) {
      if (map_mask() & (1u << k)) planes_[k][offset] = value;
    }
  }
  // Read mode 0 with read map 0.
  uint8_t ReadVideo(uint16_t offset) override { return planes_[0][offset]; }

  uint8_t sequencer_index() const { return sequencer_index_; }
  // Only its low four bits select planes.
  uint8_t map_mask() const { return sequencer_[kMapMaskRegister] & 0x0F; }
  int scan_lines() const { return scan_lines_; }

  std::span<const uint8_t> plane(int k) const { return planes_[static_cast<size_t>(k)]; }
  std::span<uint8_t> plane(int k) { return planes_[static_cast<size_t>(k)]; }
  // The 4-bit palette index of pixel (x, y): bit k from plane k, bit 7 of a byte leftmost.
  uint8_t PixelIndex(int x, int y) const;
  // The visible screen, 640 pixels by scan_lines, 3 bytes a pixel, rows from the top.
  std::vector<uint8_t> RenderRgb() const;
  // Any rectangle of the 64 KB planes at 80 bytes a scan line, through the palette.
  std::vector<uint8_t> RenderRgb(int x, int y, int width, int height) const;

 private:
  int scan_lines_;
  // The register files as the bus writes them: one entry for every index
  // value, of which the first kSequencerRegisters (kGraphicsRegisters) exist.
  uint8_t sequencer_index_ = 0;
  std::array<uint8_t, pc::kRegisterFileBytes> sequencer_{};
  uint8_t graphics_index_ = 0;
  std::array<uint8_t, pc::kRegisterFileBytes> graphics_{};
  std::array<std::array<uint8_t, kPlaneBytes>, kPlaneCount> planes_{};
};

}  // namespace ega
