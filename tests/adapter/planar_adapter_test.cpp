// SPDX-License-Identifier: GPL-3.0-or-later
#include "adapter/planar_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "machine/machine.h"

namespace {

using ega::kBytesPerScanLine;
using ega::kMapMaskRegister;
using ega::kSequencerData;
using ega::kSequencerIndex;
using ega::PlanarAdapter;

// Drives a model EGA adapter through the machine's ports and video window, then checks its
// registers, its four planes, its pixel lookup and its RGB output. A register access takes two
// steps, the index port and then the data port, and a CPU write lands in the planes the Map Mask
// enables. The fixture's tests share one setup, a machine with a 480-line adapter, which
// GoogleTest builds afresh for each test. The lifetime, render and fresh-memory tests build their
// own, and the render tests fill the planes directly instead of going through the ports.
constexpr pc::FarPtr kVideo{pc::kVideoSegment, 0};

class PlanarAdapterTest : public ::testing::Test {
 protected:
  // The index must go out first, because the data port writes whichever register the index
  // selects. The index stays on the Map Mask afterwards.
  void SetMapMask(uint8_t mask) {
    machine_.Out(kSequencerIndex, kMapMaskRegister);
    machine_.Out(kSequencerData, mask);
  }

  // The machine must be declared before the adapter: the adapter is constructed on it, and members
  // are destroyed in reverse order, so the machine outlives the adapter that refers to it.
  pc::Machine machine_;
  PlanarAdapter adapter_{machine_, 480};
};

// Traced or not: the trace is recorded on the same write path.
TEST_F(PlanarAdapterTest, EachMapMaskWritesExactlyItsPlanes) {
  for (const bool traced : {false, true}) {
    std::vector<pc::TraceEvent> trace;
    if (traced) machine_.SetTraceSink([&](const pc::TraceEvent& e) { trace.push_back(e); });
    // Takes 0 to 16 one by one, then 61, 106, 151, 196 and 241. Masks above 15 show that only the
    // low four bits count: 16 enables no plane, and 61 (3Dh) acts as 0Dh.
    for (int mask = 0; mask < 256; mask += mask < 16 ? 1 : 0x2D) {
      SCOPED_TRACE(testing::Message() << "mask " << mask << (traced ? ", traced" : ""));
      // Each mask in each pass gets an offset not written before, 100h to 1F1h untraced and 300h
      // to 3F1h traced. The planes left out can therefore be expected to hold 00h.
      const auto offset = static_cast<uint16_t>(0x100 + mask + (traced ? 0x200 : 0));
      SetMapMask(static_cast<uint8_t>(mask));
      machine_.WriteByte(kVideo + offset, 0xC3);
      for (int k = 0; k < ega::kPlaneCount; ++k) {
        EXPECT_EQ(adapter_.plane(k)[offset], (mask >> k) & 1 ? 0xC3 : 0x00) << "plane " << k;
      }
      if (traced) {
        // The flush comes before the look at the trace, so that the event of the write just made
        // is there to compare.
        machine_.FlushTrace();
        ASSERT_FALSE(trace.empty());
        // The event carries the mask cut to its four plane bits, so mask 61 is expected as 0Dh.
        EXPECT_EQ(trace.back(), (pc::TraceEvent{pc::TraceEvent::Kind::kVideoWrite, offset, 0xC3,
                                                static_cast<uint16_t>(mask & 0x0F), 0}));
      }
    }
    // The sink refers to this iteration's trace vector, which is about to be destroyed while the
    // machine lives on.
    machine_.SetTraceSink(nullptr);
  }
}

// Mask 05h enables planes 0 and 2. Writing 0Fh over FFh tells a replacement from an OR, which
// would leave FFh.
TEST_F(PlanarAdapterTest, AWriteReplacesTheEnabledPlanesAndLeavesTheOthers) {
  SetMapMask(0x0F);
  machine_.WriteByte(kVideo + 0x10, 0xFF);
  SetMapMask(0x05);
  machine_.WriteByte(kVideo + 0x10, 0x0F);
  EXPECT_EQ(adapter_.plane(0)[0x10], 0x0F);
  EXPECT_EQ(adapter_.plane(1)[0x10], 0xFF);
  EXPECT_EQ(adapter_.plane(2)[0x10], 0x0F);
  EXPECT_EQ(adapter_.plane(3)[0x10], 0xFF);
}

// No port is written first, so this checks the state the adapter's constructor leaves.
TEST_F(PlanarAdapterTest, AllPlanesAreWritableAfterTheModeSet) {
  EXPECT_EQ(adapter_.map_mask(), 0x0F);
  machine_.WriteByte(kVideo + 7, 0x81);
  for (int k = 0; k < ega::kPlaneCount; ++k) EXPECT_EQ(adapter_.plane(k)[7], 0x81);
}

TEST_F(PlanarAdapterTest, TheDataPortReachesTheRegisterTheIndexSelects) {
  machine_.Out(kSequencerIndex, 1);
  machine_.Out(kSequencerData, 0x21);  // another register: the Map Mask keeps its value
  EXPECT_EQ(adapter_.map_mask(), 0x0F);
  EXPECT_EQ(adapter_.sequencer_index(), 1);
  EXPECT_EQ(machine_.In(kSequencerData), 0x21);

  machine_.Out(kSequencerIndex, kMapMaskRegister);
  machine_.Out(kSequencerData, 0x08);
  machine_.Out(kSequencerData, 0x04);  // the index stays: a second write reaches it too
  EXPECT_EQ(adapter_.map_mask(), 0x04);
  EXPECT_EQ(machine_.In(kSequencerIndex), kMapMaskRegister);
  EXPECT_EQ(machine_.In(kSequencerData), 0x04);

  // Going back to index 1 shows that each register has storage of its own: 21h has survived the
  // two writes to the Map Mask.
  machine_.Out(kSequencerIndex, 1);
  EXPECT_EQ(machine_.In(kSequencerData), 0x21);
}

TEST_F(PlanarAdapterTest, EachIndexReachesItsNamedRegister) {
  struct Case {
    uint16_t index_port;
    uint8_t index;
    // A reference, so that the comparison sees the register after the port write and not a copy
    // made when the table was built.
    const pc::DeviceByte& reg;
  };
  const ega::Sequencer& seq = adapter_.sequencer();
  const ega::GraphicsController& gc = adapter_.graphics();
  // The Map Mask is left out on purpose, since the checks after the loop rely on it still being
  // 0Fh.
  const Case cases[] = {
      {kSequencerIndex, 0, seq.reset},
      {kSequencerIndex, 1, seq.clocking_mode},
      {kSequencerIndex, 3, seq.character_map_select},
      {kSequencerIndex, 4, seq.memory_mode},
      {ega::kGraphicsIndex, 0, gc.set_reset},
      {ega::kGraphicsIndex, 3, gc.data_rotate},
      {ega::kGraphicsIndex, 5, gc.graphics_mode},
      {ega::kGraphicsIndex, 8, gc.bit_mask},
  };
  // The values run from 11h to 88h in steps of 11h, different for each case, so a value left by an
  // earlier case can't pass for the new one.
  uint8_t value = 0x11;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "port " << std::hex << c.index_port << " index " << +c.index);
    const auto data_port = static_cast<uint16_t>(c.index_port + 1);
    machine_.Out(c.index_port, c.index);
    machine_.Out(data_port, value);
    EXPECT_EQ(static_cast<uint8_t>(c.reg), value);
    EXPECT_EQ(machine_.In(c.index_port), c.index);
    EXPECT_EQ(machine_.In(data_port), value);
    value = static_cast<uint8_t>(value + 0x11);
  }
  // None of them changes which planes a write reaches.
  EXPECT_EQ(adapter_.map_mask(), 0x0F);
  // Set/reset now holds 55h and the bit mask 88h, yet 5Ah arrives unchanged in each plane: the
  // adapter stores these registers but doesn't apply them to this write.
  machine_.WriteByte(kVideo + 1, 0x5A);
  for (int k = 0; k < ega::kPlaneCount; ++k) EXPECT_EQ(adapter_.plane(k)[1], 0x5A);
  // An index with no register floats.
  for (const uint16_t index_port : {kSequencerIndex, ega::kGraphicsIndex}) {
    machine_.Out(index_port, 0x20);
    machine_.Out(static_cast<uint16_t>(index_port + 1), 0x77);
    EXPECT_EQ(machine_.In(static_cast<uint16_t>(index_port + 1)), 0xFF);
  }
}

TEST(PlanarAdapterLifetimeTest, AnAdapterLetsGoOfTheMachineWhenDestroyed) {
  pc::Machine machine;
  {
    // The inner block ends this adapter's life while the machine goes on, which is what the test
    // needs.
    PlanarAdapter first(machine, 480);
    machine.WriteByte(kVideo + 3, 0x11);
    EXPECT_EQ(first.plane(0)[3], 0x11);
  }
  // The window and the ports float again, and a second adapter may take them.
  machine.WriteByte(kVideo + 3, 0x22);
  // With no adapter attached the 22h is lost, and the read gives the FFh of an empty bus.
  EXPECT_EQ(machine.ReadByte(kVideo + 3), 0xFF);
  EXPECT_EQ(machine.In(kSequencerIndex), 0xFF);
  PlanarAdapter second(machine, 480);
  machine.WriteByte(kVideo + 3, 0x33);
  EXPECT_EQ(second.plane(3)[3], 0x33);
  // The second adapter still holds the window and ports, so a machine refuses another one.
  EXPECT_THROW(PlanarAdapter(machine, 480), pc::MachineFault);
}

TEST_F(PlanarAdapterTest, OffsetsWrapAtTheEndOfTheWindow) {
  // The low byte 11h goes to offset FFFFh and the high byte 22h to 0000h, as the 16-bit offset
  // wraps within the segment.
  machine_.WriteWord(kVideo + 0xFFFF, 0x2211);
  EXPECT_EQ(adapter_.plane(0)[0xFFFF], 0x11);
  EXPECT_EQ(adapter_.plane(0)[0x0000], 0x22);
}

TEST_F(PlanarAdapterTest, ReadsReturnThePlaneReadMapSelectNames) {
  for (uint8_t k = 0; k < ega::kPlaneCount; ++k) {
    // Enables one plane at a time so that the same address holds 30h to 33h in planes 0 to 3; the
    // byte read back then tells which plane it came from.
    SetMapMask(static_cast<uint8_t>(1u << k));
    machine_.WriteByte(kVideo + 0x40, static_cast<uint8_t>(0x30 + k));
  }
  EXPECT_EQ(machine_.ReadByte(kVideo + 0x40), 0x30);  // read map 0 after the mode set
  machine_.Out(ega::kGraphicsIndex, ega::kReadMapSelectRegister);
  machine_.Out(ega::kGraphicsData, 2);
  EXPECT_EQ(machine_.ReadByte(kVideo + 0x40), 0x32);
}

TEST_F(PlanarAdapterTest, PixelIndexTakesBitKFromPlaneKAndBit7Leftmost) {
  // Scan line 2, byte column 3: pixels x 24 to 31.
  const uint16_t offset = 2 * kBytesPerScanLine + 3;
  // Bit 7 is x 24 and bit 0 is x 31. At x 24 bit 7 is set in 80h and C0h, planes 0 and 2, which
  // gives 1 + 4 = 5.
  const uint8_t plane_bytes[4] = {0x80, 0x40, 0xC0, 0x01};
  for (int k = 0; k < 4; ++k) adapter_.plane(k)[offset] = plane_bytes[k];
  EXPECT_EQ(adapter_.PixelIndex(24, 2), 0x5);  // planes 0 and 2
  EXPECT_EQ(adapter_.PixelIndex(25, 2), 0x6);  // planes 1 and 2
  EXPECT_EQ(adapter_.PixelIndex(26, 2), 0x0);
  EXPECT_EQ(adapter_.PixelIndex(31, 2), 0x8);  // plane 3
  // The neighbours in the byte before and on the line above stay 0, which catches an offset that
  // is off by one.
  EXPECT_EQ(adapter_.PixelIndex(23, 2), 0x0);
  EXPECT_EQ(adapter_.PixelIndex(24, 1), 0x0);
}

TEST(PaletteTest, StandardSixteenColours) {
  const uint32_t expected[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                                 0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                                 0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};
  // Packs each colour as RRGGBB. Index 6 is the irregular one: brown, AA5500 and not AAAA00.
  for (size_t i = 0; i < 16; ++i) {
    const ega::Rgb& c = ega::kStandardPalette[i];
    EXPECT_EQ(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b, expected[i]) << "index " << i;
  }
}

// Pixel x of scan line y in the planes gets palette index x mod 16.
void PaintColourRamp(PlanarAdapter& adapter, int y) {
  for (int x = 0; x < ega::kScreenWidth; ++x) {
    const auto offset = static_cast<size_t>(y * kBytesPerScanLine + x / 8);
    for (int k = 0; k < 4; ++k) {
      // Only sets bits, so the line must be zero beforehand. For x 9 the index is 1001b: planes 0
      // and 3 get bit 40h in byte 1 of the line.
      if ((x % 16) >> k & 1) adapter.plane(k)[offset] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
}

ega::Rgb PixelAt(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  // Three bytes a pixel, rows packed without padding. The width and coordinates are those of the
  // rendered rectangle, not of the screen.
  const auto at = static_cast<size_t>((y * width + x) * 3);
  return {rgb[at], rgb[at + 1], rgb[at + 2]};
}

TEST(RenderTest, TheScreenIsSixHundredFortyByTheScanLinesOfTheMode) {
  for (const int scan_lines : {480, 350}) {
    SCOPED_TRACE(scan_lines);
    pc::Machine machine;
    PlanarAdapter adapter(machine, scan_lines);
    const int last = scan_lines - 1;
    PaintColourRamp(adapter, last);
    PaintColourRamp(adapter, scan_lines);  // below the visible area
    const std::vector<uint8_t> rgb = adapter.RenderRgb();
    // Must stop the test on failure, since PixelAt indexes the buffer without a bounds check.
    ASSERT_EQ(rgb.size(), static_cast<size_t>(640 * scan_lines * 3));
    // Covers both sides of a byte boundary and the last column, where 639 mod 16 is 15.
    for (const int x : {0, 1, 7, 8, 9, 15, 200, 639}) {
      EXPECT_EQ(PixelAt(rgb, 640, x, last), ega::kStandardPalette[static_cast<size_t>(x % 16)])
          << "x " << x;
      EXPECT_EQ(PixelAt(rgb, 640, x, 0), ega::kStandardPalette[0]) << "x " << x;
    }
  }
}

TEST(RenderTest, ARectangleMayLieBelowTheScreenAndWrapsAtTheWindowEnd) {
  pc::Machine machine;
  PlanarAdapter adapter(machine, 350);
  PaintColourRamp(adapter, 400);
  // Scan line 819 begins at offset FFF0h; its byte column 16 wraps to offset 0000h.
  adapter.plane(3)[0xFFFF] = 0x01;  // x 127 of scan line 819
  adapter.plane(0)[0x0000] = 0x80;  // x 128 of scan line 819, the same bit as x 0 of line 0
  // Starts at x 16 because the ramp begins again there, so pixel i has index i.
  const std::vector<uint8_t> below = adapter.RenderRgb(16, 400, 8, 1);
  ASSERT_EQ(below.size(), 8u * 3);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(PixelAt(below, 8, i, 0), ega::kStandardPalette[static_cast<size_t>(i)]);
  }
  const std::vector<uint8_t> wrapped = adapter.RenderRgb(127, 819, 2, 1);
  EXPECT_EQ(PixelAt(wrapped, 2, 0, 0), ega::kStandardPalette[8]);
  EXPECT_EQ(PixelAt(wrapped, 2, 1, 0), ega::kStandardPalette[1]);
  EXPECT_EQ(adapter.PixelIndex(0, 0), 1);
}

TEST(RenderTest, EveryPixelOfARectangleIsItsPaletteColour) {
  pc::Machine machine;
  PlanarAdapter adapter(machine, 480);
  uint32_t seed = 12345;
  for (int k = 0; k < ega::kPlaneCount; ++k) {
    for (uint8_t& byte : adapter.plane(k)) {
      // A fixed seed and 32-bit wraparound give the same pattern on each run. The byte is taken
      // from bits 16 to 23, as the low bits of such a generator repeat quickly.
      seed = seed * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(seed >> 16);
    }
  }
  struct Rectangle {
    int x, y, width, height;
  };
  for (const Rectangle r : {Rectangle{0, 0, 640, 3}, Rectangle{3, 10, 13, 4}, Rectangle{7, 2, 1, 1},
                            Rectangle{9, 818, 120, 3}, Rectangle{635, 5, 5, 2}}) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.width << "x" << r.height);
    const std::vector<uint8_t> rgb = adapter.RenderRgb(r.x, r.y, r.width, r.height);
    ASSERT_EQ(rgb.size(), static_cast<size_t>(r.width * r.height * 3));
    for (int y = 0; y < r.height; ++y) {
      for (int x = 0; x < r.width; ++x) {
        // PixelIndex serves as the reference here; its own test checks it against values worked
        // out by hand.
        ASSERT_EQ(PixelAt(rgb, r.width, x, y),
                  ega::kStandardPalette[adapter.PixelIndex(r.x + x, r.y + y)])
            << x << "," << y;
      }
    }
  }
}

TEST(RenderTest, RectanglesOutsideTheScanLineWidthAreRefused) {
  pc::Machine machine;
  PlanarAdapter adapter(machine, 480);
  // 600 + 41 is 641, one pixel past the line's 640.
  EXPECT_THROW(adapter.RenderRgb(600, 0, 41, 1), std::out_of_range);
  EXPECT_THROW(adapter.RenderRgb(-1, 0, 1, 1), std::out_of_range);
  EXPECT_THROW(adapter.PixelIndex(640, 0), std::out_of_range);
  EXPECT_THROW(PlanarAdapter(machine, 200), std::invalid_argument);
}

// The planes and the PC's memory are left for the system to make as they are
// first written: a new PC reads zeros everywhere, also where the memory of an
// earlier one, written all over and freed, may come back.
TEST(FreshPcTest, MemoryAndPlanesReadZeroBeforeTheyAreWritten) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto machine = std::make_unique<pc::Machine>();
    // Declared after the machine, so it is destroyed first at the end of each round, while the
    // machine it uses still exists.
    auto adapter = std::make_unique<PlanarAdapter>(*machine, 480);
    const std::span<uint8_t> memory = machine->memory();
    EXPECT_EQ(std::count(memory.begin(), memory.end(), 0), static_cast<long>(memory.size()));
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      const std::span<uint8_t> plane = adapter->plane(k);
      EXPECT_EQ(std::count(plane.begin(), plane.end(), 0), static_cast<long>(plane.size()))
          << "plane " << k;
    }
    for (const uint16_t offset : {uint16_t{0}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
      EXPECT_EQ(machine->ReadByte(kVideo + offset), 0) << offset;
    }
    // Dirties the memory only after the checks, so that the next round fails if it gets these
    // bytes back without their being zeroed.
    std::fill(memory.begin(), memory.end(), uint8_t{0xA5});
    for (int k = 0; k < ega::kPlaneCount; ++k) {
      std::fill(adapter->plane(k).begin(), adapter->plane(k).end(), uint8_t{0x5A});
    }
  }
}

}  // namespace
