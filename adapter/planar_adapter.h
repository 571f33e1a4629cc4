// SPDX-License-Identifier: GPL-3.0-or-later
// The 16-colour planar display adapter: four 64 KB planes behind the A000h
// window, the Sequencer and the Graphics Controller behind their index and data
// ports.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "machine/machine.h"

namespace ega {

inline constexpr uint16_t kSequencerIndex = 0x3C4;
inline constexpr uint16_t kSequencerData = 0x3C5;
inline constexpr uint16_t kGraphicsIndex = 0x3CE;
inline constexpr uint16_t kGraphicsData = 0x3CF;
inline constexpr uint8_t kMapMaskRegister = 2;
inline constexpr uint8_t kReadMapSelectRegister = 4;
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

// The Sequencer's index register and the registers it has.
struct Sequencer {
  pc::DeviceByte index{0};
  pc::DeviceByte reset{0x03};
  pc::DeviceByte clocking_mode{0x01};
  pc::DeviceByte map_mask{0x0F};  // planes a write reaches: bit k for plane k
  pc::DeviceByte character_map_select{0x00};
  pc::DeviceByte memory_mode{0x06};

  // The register an index selects; nullptr where the Sequencer has none.
  pc::DeviceByte* Register(uint8_t at);
};

// The Graphics Controller's index register and its registers, in the state a
// 16-colour mode set leaves them: write mode 0, no rotation, replace, set/reset
// off, bit mask FFh, read map 0.
struct GraphicsController {
  pc::DeviceByte index{0};
  pc::DeviceByte set_reset{0x00};
  pc::DeviceByte enable_set_reset{0x00};
  pc::DeviceByte color_compare{0x00};
  pc::DeviceByte data_rotate{0x00};
  pc::DeviceByte read_map_select{0x00};
  pc::DeviceByte graphics_mode{0x00};
  pc::DeviceByte miscellaneous{0x05};
  pc::DeviceByte color_dont_care{0x0F};
  pc::DeviceByte bit_mask{0xFF};

  pc::DeviceByte* Register(uint8_t at);
};

// The adapter in the mode QJ keeps. Writes go to the planes the Map Mask enables
// (write mode 0 with the Graphics Controller as above: the byte replaces that
// offset in each of them); reads return the byte of the plane Read Map Select
// names. The adapter hands the bus its registers and, for every Map Mask value,
// the planes that value enables, so that the bus writes ports and video memory
// without a call; the bus latches the planes when the Map Mask is written.
class PlanarAdapter final : public pc::PortDevice, public pc::VideoReader {
 public:
  // Attaches itself to the machine's ports and video window, and detaches when
  // destroyed. scan_lines is the mode QJ keeps: 480 or 350.
  PlanarAdapter(pc::Machine& machine, int scan_lines);
  ~PlanarAdapter() override;
  PlanarAdapter(const PlanarAdapter&) = delete;
  PlanarAdapter& operator=(const PlanarAdapter&) = delete;

  uint8_t InByte(uint16_t port) override;
  uint8_t ReadVideo(uint16_t offset) override;

  const Sequencer& sequencer() const { return sequencer_; }
  const GraphicsController& graphics() const { return graphics_; }
  uint8_t sequencer_index() const { return static_cast<uint8_t>(sequencer_.index); }
  // Only its low four bits select planes.
  uint8_t map_mask() const { return static_cast<uint8_t>(sequencer_.map_mask) & 0x0F; }
  int scan_lines() const { return scan_lines_; }

  std::span<const uint8_t> plane(int k) const;
  std::span<uint8_t> plane(int k);
  // The 4-bit palette index of pixel (x, y): bit k from plane k, bit 7 of a byte leftmost.
  uint8_t PixelIndex(int x, int y) const;
  // The visible screen, 640 pixels by scan_lines, 3 bytes a pixel, rows from the top.
  std::vector<uint8_t> RenderRgb() const;
  // Any rectangle of the 64 KB planes at 80 bytes a scan line, through the palette.
  std::vector<uint8_t> RenderRgb(int x, int y, int width, int height) const;

 private:
  pc::Machine& machine_;
  int scan_lines_;
  Sequencer sequencer_;
  GraphicsController graphics_;
  // From calloc, so that pages no program writes are never made: they read as
  // zeros all the same.
  using Planes = std::array<std::array<pc::DeviceByte, kPlaneBytes>, kPlaneCount>;
  struct FreePlanes {
    void operator()(Planes* planes) const { std::free(planes); }
  };
  std::unique_ptr<Planes, FreePlanes> planes_;
  // What the bus needs to write without a call: where each index sends a
  // data-port write (a register, or `no_register_` where there is none), and
  // the planes each Map Mask value enables.
  pc::DeviceByte no_register_{};
  std::array<pc::DeviceByte*, 256> sequencer_by_index_{};
  std::array<pc::DeviceByte*, 256> graphics_by_index_{};
  std::array<pc::PlaneTarget, 256> map_mask_targets_{};
};

}  // namespace ega
