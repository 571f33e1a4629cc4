// SPDX-License-Identifier: GPL-3.0-or-later
#include "picture/screen_output.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "adapter/planar_adapter.h"
#include "picture/emblem.h"
#include "picture/picture_state.h"
#include "picture_rig.h"
#include "support/allocation_counter.h"

namespace {

using picture_test::PictureRig;
using quarn::picture::kEmblem;
using quarn::picture::kEmblemOffset;
using quarn::picture::kGreyRamp;
using quarn::picture::kGreyRampOffset;
using quarn::picture::kReadBufferOffset;
using quarn::picture::RedrawPicture;
using quarn::picture::StampEmblem;
using testing_support::CountAllocations;
using Bytes = std::vector<uint8_t>;
using Kind = pc::TraceEvent::Kind;

constexpr uint8_t kUntouched = 0xEE;
constexpr uint16_t kPictureStart = 0x2300;
constexpr uint16_t kScanLineBytes = 80;

Bytes Pattern(size_t count, uint32_t seed) {
  Bytes bytes(count);
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The range must lie inside the bytes: from plus count may not exceed their size.
Bytes Slice(const Bytes& bytes, size_t from, size_t count) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from),
               bytes.begin() + static_cast<ptrdiff_t>(from + count));
}

// Plane k's byte for destination byte d of a spool row: pixel p comes from bit
// pair p mod 4 of source byte 2d + p div 4, lowest pair leftmost.
uint8_t PlaneByte(const Bytes& row, size_t d, int k,
                  const std::array<uint8_t, 4>& ramp = kGreyRamp) {
  uint8_t plane = 0;
  for (unsigned p = 0; p < 8; ++p) {
    // Pixel 5 of destination byte 0 comes from source byte 1, shifted right by 2.
    const uint8_t value = (row[2 * d + p / 4] >> (2 * (p % 4))) & 3;
    // The ramp turns the 2-bit value into a 4-bit colour, and bit k of that colour belongs to
    // plane k. The leftmost pixel is the top bit of the plane byte.
    if ((ramp[value] >> k) & 1) plane |= static_cast<uint8_t>(0x80 >> p);
  }
  return plane;
}

// The comparison operator lets a test compare a whole sequence of writes, order included, in one
// expectation.
struct MapMaskWrite {
  uint8_t mask;
  uint16_t offset;
  uint8_t value;
  bool operator==(const MapMaskWrite&) const = default;
};

// Each video write with the Map Mask value written to port 3C5h just before it.
std::vector<MapMaskWrite> VideoWrites(const std::vector<pc::TraceEvent>& trace) {
  std::vector<MapMaskWrite> writes;
  // FFh is none of the single-plane masks, so a video write made before any mask was chosen stands
  // out.
  uint8_t mask = 0xFF;
  for (const pc::TraceEvent& e : trace) {
    // The sequencer index is not examined, so the pairing holds as long as Map Mask is the
    // selected register when the data port is written.
    if (e.kind == Kind::kPortWrite && e.a == ega::kSequencerData) mask = static_cast<uint8_t>(e.b);
    if (e.kind == Kind::kVideoWrite) writes.push_back({mask, e.a, static_cast<uint8_t>(e.b)});
  }
  return writes;
}

class ScreenOutputTest : public ::testing::Test {
 protected:
  // The planes are filled before each test, so a byte that no longer holds kUntouched was drawn by
  // the code under test.
  ScreenOutputTest() { rig_.FillPlanes(kUntouched); }

  void Redraw(uint16_t row_bytes) { RedrawPicture(rig_.machine(), rig_.spool_path_z(), row_bytes); }
  // Checks the destination bytes of one spool row at a video offset, in all planes.
  void ExpectRowAt(uint16_t offset, const Bytes& row,
                   const std::array<uint8_t, 4>& ramp = kGreyRamp) {
    // Two source bytes hold eight 2-bit pixels, which make one byte in each plane, so a row covers
    // half as many screen bytes as it has file bytes.
    for (size_t d = 0; d < row.size() / 2; ++d) {
      // The cast wraps past FFFFh to 0, in step with 16-bit video offsets.
      const auto at = static_cast<uint16_t>(offset + d);
      for (int k = 0; k < ega::kPlaneCount; ++k) {
        // A failed ASSERT leaves this helper but not the test that called it, so one bad row
        // reports a single byte and later checks still run.
        ASSERT_EQ(rig_.adapter().plane(k)[at], PlaneByte(row, d, k, ramp))
            << "destination byte " << d << " at " << std::hex << at << " plane " << k;
      }
    }
  }
  void ExpectUntouched(uint16_t offset, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
      const auto at = static_cast<uint16_t>(offset + i);
      for (int k = 0; k < ega::kPlaneCount; ++k) {
        ASSERT_EQ(rig_.adapter().plane(k)[at], kUntouched) << std::hex << at << " plane " << k;
      }
    }
  }

  PictureRig rig_;
};

TEST_F(ScreenOutputTest, TheWorkedRowGivesItsPixelsAndPlaneBytesInPlaneOrder) {
  Bytes row(14, 0);
  // E4h holds the pairs 0, 1, 2, 3 from the lowest up and 1Bh holds 3, 2, 1, 0. Through the grey
  // ramp they become the colours 0, 8, 7, 15, 15, 7, 8, 0.
  row[0] = 0xE4;
  row[1] = 0x1B;
  rig_.WriteSpool(row);
  rig_.StartTrace();
  Redraw(14);

  const uint8_t pixels[] = {0, 8, 7, 15, 15, 7, 8, 0};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(rig_.adapter().PixelIndex(x, 112), pixels[x]) << x;
  const std::vector<MapMaskWrite> writes = VideoWrites(rig_.trace());
  ASSERT_GE(writes.size(), 4u);
  // Plane 3 is written first. Its bit is set in colours 8 and 15, which gives 01011010, or 5Ah.
  // The other three planes have their bits in 7 and 15, which gives 00111100, or 3Ch.
  EXPECT_EQ(std::vector(writes.begin(), writes.begin() + 4),
            (std::vector<MapMaskWrite>{{0x08, kPictureStart, 0x5A},
                                       {0x04, kPictureStart, 0x3C},
                                       {0x02, kPictureStart, 0x3C},
                                       {0x01, kPictureStart, 0x3C}}));
  // All four planes are enabled again afterwards, so a later write by other code reaches each of
  // them.
  EXPECT_EQ(rig_.adapter().map_mask(), 0x0F);
  EXPECT_TRUE(rig_.NoFileHandleOpen());
}

TEST_F(ScreenOutputTest, TheMapMaskIsSelectedBeforeTheFileIsOpened) {
  rig_.WriteSpool(Pattern(14, 1));
  rig_.StartTrace();
  Redraw(14);
  const std::vector<pc::TraceEvent>& trace = rig_.trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[0], (pc::TraceEvent{Kind::kPortWrite, ega::kSequencerIndex, 0x02, 0, 0}));
  EXPECT_EQ(trace[1].kind, Kind::kDosCall);
  EXPECT_EQ(trace[1].a, 0x3D02) << "open for reading and writing";
}

TEST_F(ScreenOutputTest, NoSpoolFileDrawsNothingAndLeavesTheMapMask) {
  rig_.machine().Out(ega::kSequencerIndex, ega::kMapMaskRegister);
  rig_.machine().Out(ega::kSequencerData, 0x03);
  // The index is moved off Map Mask after its value is set, so the checks can tell the two
  // registers apart: the redraw selects Map Mask again, but its value 3 stays.
  rig_.machine().Out(ega::kSequencerIndex, 0x04);
  rig_.StartTrace();
  Redraw(28);
  EXPECT_TRUE(VideoWrites(rig_.trace()).empty());
  EXPECT_EQ(rig_.adapter().sequencer_index(), ega::kMapMaskRegister);
  EXPECT_EQ(rig_.adapter().map_mask(), 0x03);
}

TEST_F(ScreenOutputTest, AnEmptySpoolFileIsOpenedAndClosedAndDrawsNothing) {
  rig_.WriteSpool({});
  rig_.machine().Out(ega::kSequencerIndex, ega::kMapMaskRegister);
  rig_.machine().Out(ega::kSequencerData, 0x03);
  rig_.StartTrace();
  Redraw(28);
  EXPECT_TRUE(VideoWrites(rig_.trace()).empty());
  // Unlike the missing file, an opened one ends with the mask at 0Fh, even though there was no row
  // to draw.
  EXPECT_EQ(rig_.adapter().map_mask(), 0x0F);
  EXPECT_TRUE(rig_.NoFileHandleOpen());
}

TEST_F(ScreenOutputTest, EachWidthFillsItsByteColumnsOnOneScanLinePerRow) {
  for (const uint16_t row_bytes : std::initializer_list<uint16_t>{14, 28, 42, 56}) {
    SCOPED_TRACE(row_bytes);
    // The widths share one rig, so what the previous width drew has to be covered before the
    // untouched areas are checked.
    rig_.FillPlanes(kUntouched);
    const Bytes file = Pattern(3u * row_bytes, row_bytes);
    rig_.WriteSpool(file);
    Redraw(row_bytes);
    // The widths cover 7, 14, 21 and 28 byte columns, and the rest of the 80-byte scan line must
    // keep its filler.
    const uint16_t columns = row_bytes / 2;
    ExpectUntouched(0, kPictureStart);
    for (uint16_t i = 0; i < 3; ++i) {
      const auto line = static_cast<uint16_t>(kPictureStart + i * kScanLineBytes);
      ExpectRowAt(line, Slice(file, i * row_bytes, row_bytes));
      ExpectUntouched(static_cast<uint16_t>(line + columns),
                      static_cast<uint16_t>(kScanLineBytes - columns));
    }
    ExpectUntouched(kPictureStart + 3 * kScanLineBytes, 0x1000);
  }
}

// The data segment's ramp colours the pixels, whatever it holds.
TEST_F(ScreenOutputTest, ARampOtherThanTheGreyOneColoursThePixels) {
  const std::array<uint8_t, 4> ramp = {0x0F, 0x09, 0x06, 0x01};
  // The replacement goes into the data segment; the kGreyRamp constant is unchanged, so drawing
  // from the constant would fail here.
  rig_.Write(kGreyRampOffset, Bytes(ramp.begin(), ramp.end()));
  const Bytes file = Pattern(2u * 56, 56);
  rig_.WriteSpool(file);
  Redraw(56);
  ExpectRowAt(kPictureStart, Slice(file, 0, 56), ramp);
  ExpectRowAt(kPictureStart + kScanLineBytes, Slice(file, 56, 56), ramp);
}

TEST_F(ScreenOutputTest, AShortLastRowEndsWithTheMatchingBytesOfThePreviousRow) {
  // The second read brings 14 bytes of a 28-byte row. Bytes 14 to 27 of the buffer still come from
  // the first row and are drawn with it.
  const Bytes first = Pattern(28, 1), more = Pattern(14, 2);
  rig_.WriteSpool(Concat(first, more));
  Redraw(28);
  ExpectRowAt(kPictureStart, first);
  ExpectRowAt(kPictureStart + kScanLineBytes, Concat(more, Slice(first, 14, 14)));
  ExpectUntouched(kPictureStart + 2 * kScanLineBytes, kScanLineBytes);
}

TEST_F(ScreenOutputTest, AShortFirstRowEndsWithWhatReadBufferHeld) {
  const Bytes held = Pattern(28, 3), file = Pattern(6, 4);
  // There is no earlier row to fall back on, so the buffer is given known bytes: 6 come from the
  // file and the remaining 22 from here.
  rig_.Write(kReadBufferOffset, held);
  rig_.WriteSpool(file);
  Redraw(28);
  ExpectRowAt(kPictureStart, Concat(file, Slice(held, 6, 22)));
}

TEST_F(ScreenOutputTest, NarrowRowsDrawnWideLieTwoToAScanLine) {
  // The 70 bytes are read as rows of 28, 28 and 14, so the first two scan lines each show two
  // narrow rows side by side.
  const Bytes file = Pattern(5 * 14, 5);
  rig_.WriteSpool(file);
  Redraw(28);
  ExpectRowAt(kPictureStart, Slice(file, 0, 28));
  ExpectRowAt(kPictureStart + kScanLineBytes, Slice(file, 28, 28));
  // Row 4 is a short row; row 3 is what ReadBuffer still holds behind it.
  ExpectRowAt(kPictureStart + 2 * kScanLineBytes, Concat(Slice(file, 56, 14), Slice(file, 42, 14)));
  ExpectUntouched(kPictureStart + 3 * kScanLineBytes, kScanLineBytes);
}

TEST_F(ScreenOutputTest, RowsBeyondTheWindowWrapToItsStart) {
  // Row 707 starts at 8960 + 707 * 80 = 65520, or FFF0h, and is the first to cross the end of the
  // 64 KB window. Rows 708 and 709 then start at 0040h and 0090h.
  constexpr size_t kRows = 710;
  for (const uint16_t row_bytes : std::initializer_list<uint16_t>{42, 56}) {
    SCOPED_TRACE(row_bytes);
    const Bytes file = Pattern(kRows * row_bytes, 77);
    rig_.WriteSpool(file);
    Redraw(row_bytes);
    auto row = [&](size_t i) { return Slice(file, i * row_bytes, row_bytes); };
    ExpectRowAt(0xFFF0, Slice(row(707), 0, 32));  // the 16 bytes up to FFFFh
    const size_t wrapped = row_bytes / 2 - 16;    // 5 or 12 bytes
    // The first 32 source bytes filled the 16 screen bytes before the wrap, so the rest of the row
    // continues from source byte 32 at offset 0.
    ExpectRowAt(0x0000, Slice(row(707), 32, 2 * wrapped));
    ExpectRowAt(0x0040, row(708));
    ExpectRowAt(0x0040 + kScanLineBytes, row(709));
  }
}

TEST_F(ScreenOutputTest, RedrawingTwiceEqualsOnceAndGrowthChangesOnlyTheNewScanLines) {
  const Bytes rows = Pattern(4 * 42, 8);
  rig_.WriteSpool(rows);
  Redraw(42);
  const auto once = rig_.Planes();
  Redraw(42);
  EXPECT_EQ(rig_.Planes(), once);

  const Bytes more = Pattern(2 * 42, 9);
  // The file is rewritten with the same four rows in front, so the redraw should repeat them and
  // add two.
  rig_.WriteSpool(Concat(rows, more));
  Redraw(42);
  // The expected screen is the old snapshot with only the new rows patched in, so the comparison
  // also covers every byte that must not change.
  auto expected = once;
  for (unsigned i = 0; i < 2; ++i) {
    // The first new line is row 4, at 2300h + 320 = 2440h.
    const size_t line = kPictureStart + (4 + i) * kScanLineBytes;
    for (size_t d = 0; d < 21; ++d) {
      for (int k = 0; k < ega::kPlaneCount; ++k) {
        expected[static_cast<size_t>(k)][line + d] = PlaneByte(Slice(more, i * 42u, 42), d, k);
      }
    }
  }
  EXPECT_EQ(rig_.Planes(), expected);
}

TEST_F(ScreenOutputTest, TheEmblemFillsItsRectangleInAllFourPlanesAndNothingElse) {
  rig_.StartTrace();
  StampEmblem(rig_.machine());

  std::map<uint16_t, std::vector<uint8_t>> masks_by_offset;
  // Grouping by offset leaves the order of the offsets open but keeps the order of the masks at
  // each one.
  for (const MapMaskWrite& w : VideoWrites(rig_.trace()))
    masks_by_offset[w.offset].push_back(w.mask);
  std::set<uint16_t> rectangle;
  for (uint16_t y = 0; y < 48; ++y) {
    // Byte columns 64 to 69 are pixels 512 to 559, so the rectangle is 48 by 48 pixels, or 288
    // offsets.
    for (uint16_t column = 64; column < 70; ++column) {
      rectangle.insert(static_cast<uint16_t>(y * kScanLineBytes + column));
    }
  }
  // Equal sizes together with the containment check below mean that the two sets of offsets are
  // the same.
  ASSERT_EQ(masks_by_offset.size(), rectangle.size());
  for (const auto& [offset, masks] : masks_by_offset) {
    EXPECT_TRUE(rectangle.contains(offset)) << std::hex << offset;
    EXPECT_EQ(masks, (std::vector<uint8_t>{0x08, 0x04, 0x02, 0x01})) << std::hex << offset;
  }
  EXPECT_EQ(rig_.adapter().map_mask(), 0x0F);
  EXPECT_EQ(rig_.adapter().sequencer_index(), ega::kMapMaskRegister);

  std::map<uint8_t, int> counts;
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 48; ++x) {
      // A source line has 24 bytes with two pixels in each, the left one in the high nibble. Pixel
      // x 5, y 1 is the low nibble of byte 26.
      const uint8_t nibble =
          (kEmblem[static_cast<size_t>(y * 24 + x / 2)] >> (x % 2 == 0 ? 4 : 0)) & 0x0F;
      const uint8_t shown = rig_.adapter().PixelIndex(512 + x, y);
      ASSERT_EQ(shown, nibble) << "x " << x << " y " << y;
      ++counts[shown];
    }
  }
  // The counts add up to 2304, which is 48 * 48, so they account for every pixel.
  EXPECT_EQ(counts,
            (std::map<uint8_t, int>{{7, 1411}, {8, 303}, {15, 273}, {0, 156}, {6, 136}, {12, 25}}));

  for (int k = 0; k < ega::kPlaneCount; ++k) {
    for (uint32_t offset = 0; offset < ega::kPlaneBytes; ++offset) {
      // Whole planes are scanned here, which also catches changes that left no video write in the
      // trace.
      if (rectangle.contains(static_cast<uint16_t>(offset))) continue;
      ASSERT_EQ(rig_.adapter().plane(k)[offset], kUntouched) << std::hex << offset;
    }
  }
}

TEST_F(ScreenOutputTest, StampingIsTheSameWhateverThePictureAndWhenRepeated) {
  StampEmblem(rig_.machine());
  const auto once = rig_.Planes();
  rig_.WriteSpool(Pattern(800 * 56, 1));  // reaches the emblem's rows after wrapping
  Redraw(56);
  StampEmblem(rig_.machine());
  StampEmblem(rig_.machine());
  const auto again = rig_.Planes();
  for (size_t k = 0; k < ega::kPlaneCount; ++k) {
    for (size_t y = 0; y < 48; ++y) {
      for (size_t column = 64; column < 70; ++column) {
        const size_t at = y * kScanLineBytes + column;
        ASSERT_EQ(again[k][at], once[k][at]) << std::hex << at;
      }
    }
  }
}

TEST_F(ScreenOutputTest, EmblemBytesBecomePlaneBytesHighNibbleLeft) {
  // Only the first four emblem bytes are replaced, enough for the first eight pixels: 0, 15, 8,
  // 12, 6, 0, 7, 7.
  rig_.Write(kEmblemOffset, Bytes{0x0F, 0x8C, 0x60, 0x77});
  rig_.StartTrace();
  StampEmblem(rig_.machine());
  const std::vector<MapMaskWrite> writes = VideoWrites(rig_.trace());
  ASSERT_GE(writes.size(), 4u);
  EXPECT_EQ(
      std::vector(writes.begin(), writes.begin() + 4),
      (std::vector<MapMaskWrite>{
          {0x08, 0x0040, 0x70}, {0x04, 0x0040, 0x5B}, {0x02, 0x0040, 0x4B}, {0x01, 0x0040, 0x43}}));
  const uint8_t pixels[] = {0, 15, 8, 12, 6, 0, 7, 7};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(rig_.adapter().PixelIndex(512 + x, 0), pixels[x]) << x;
}

TEST_F(ScreenOutputTest, RedrawAndStampAllocateNothing) {
  // The 9 extra bytes make a short last row, so that path is covered by the count as well.
  rig_.WriteSpool(Pattern(20 * 56 + 9, 2));
  // The wrapper is installed before the counter starts, so setting it up is not counted.
  rig_.PauseCountingInsideDos();
  CountAllocations counter;
  RedrawPicture(rig_.machine(), rig_.spool_path_z(), 56);
  StampEmblem(rig_.machine());
  EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
