// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "apps/base/errors.h"

namespace {

using quarn_app::ControlMarking;
using quarn_app::Picture;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (const int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// The receiving side's rule, applied as the plug-in applies it: each character
// shifts the row value right by 7 and enters its seven low bits at the top.
std::vector<uint8_t> DecodeRowLine(const std::string& line, size_t row_bytes) {
  // Plays the receiver for the round-trip test. A row of 14 bytes has 112 bits, so after 16
  // characters the first one has moved down to bits 0 to 6. A longer line would push its first
  // characters out at the bottom.
  std::vector<uint8_t> row(row_bytes, 0);
  const size_t bits = row_bytes * 8;
  for (const char c : line) {
    // Built in a fresh zeroed buffer, because bits are only ORed in and the old row must stay
    // readable until the whole shift is done.
    std::vector<uint8_t> shifted(row_bytes, 0);
    for (size_t i = 0; i < bits; ++i) {
      const size_t from = i + 7;
      int bit = 0;
      if (from < bits) {
        bit = (row[from / 8] >> (from % 8)) & 1;
      } else {
        // from - bits runs from 0 to 6, so bit 7 of the character is not looked at, and a marked
        // character decodes like its unmarked form.
        bit = (static_cast<uint8_t>(c) >> (from - bits)) & 1;
      }
      shifted[i / 8] |= static_cast<uint8_t>(bit << (i % 8));
    }
    row = shifted;
  }
  return row;
}

TEST(DefaultWidthTest, IsTheWidestWidthTheImageFills) {
  // 111 and 112, and 167 and 168, stand on either side of a step: 111 pixels do not fill 112, so
  // the width stays 56. An image narrower than 56 still gets 56, and 4000 stops at 224.
  const std::pair<int, int> cases[] = {{1, 56},    {55, 56},   {56, 56},   {111, 56},  {112, 112},
                                       {167, 112}, {168, 168}, {224, 224}, {4000, 224}};
  for (const auto& [image_width, width] : cases) {
    EXPECT_EQ(quarn_app::DefaultWidth(image_width), width) << image_width;
  }
}

TEST(PackRowTest, PutsTheLeftmostPixelInTheLowestBitPair) {
  // The first four pixels give 0 + (1 << 2) + (2 << 4) + (3 << 6) = 0xE4, the next four 3 + (2 <<
  // 2) + (1 << 4) + 0 = 0x1B.
  EXPECT_EQ(quarn_app::PackRow(Bytes({0, 1, 2, 3, 3, 2, 1, 0})), Bytes({0xE4, 0x1B}));
}

TEST(EncodeRowLineTest, CharacterJCarriesBitsSevenJOnward) {
  // The row that the 16 letters A to P make on the receiving side.
  const auto row =
      Bytes({0x41, 0xE1, 0x90, 0x58, 0x34, 0x1E, 0x91, 0x49, 0xE5, 0x92, 0xD9, 0x74, 0x3E, 0xA1});
  // "A" (0x41) fills bits 0 to 6, and the low bit of "B" (0x42), a 0, is bit 7, so the first byte
  // is 0x41. The second takes the rest of "B", 0x21, and the two low bits of "C" at its top, 0xC0:
  // 0xE1.
  EXPECT_EQ(quarn_app::EncodeRowLine(row, ControlMarking::kLineBreaks), "ABCDEFGHIJKLMNOP");
}

// A row whose characters take the given 7-bit values.
std::vector<uint8_t> RowOfCharacters(const std::vector<uint8_t>& values, size_t row_bytes) {
  // Lays the values out as EncodeRowLine reads them, value j from bit 7 * j on. The caller must
  // keep values.size() * 7 within row_bytes * 8, since the index is not checked: 16 values fill 14
  // bytes exactly.
  std::vector<uint8_t> row(row_bytes, 0);
  for (size_t j = 0; j < values.size(); ++j) {
    for (int b = 0; b < 7; ++b) {
      const size_t bit = j * 7 + static_cast<size_t>(b);
      if ((values[j] >> b) & 1) row[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
    }
  }
  return row;
}

TEST(EncodeRowLineTest, SetsBitSevenWhereALineCouldBeCut) {
  struct Case {
    uint8_t value;
    uint8_t line_breaks;   // the character sent by default
    uint8_t all_controls;  // with every control marked
  };
  // A marked character is its value with 0x80 added. 0x00, 0x0A and 0x0D are marked in both modes,
  // other controls and 0x7F only with kAllControls. 0x20 and 0x7E are the nearest values outside
  // the controls and stay as they are.
  const Case cases[] = {
      {0x00, 0x80, 0x80}, {0x0A, 0x8A, 0x8A}, {0x0D, 0x8D, 0x8D}, {0x01, 0x01, 0x81},
      {0x1B, 0x1B, 0x9B}, {0x1F, 0x1F, 0x9F}, {0x7F, 0x7F, 0xFF}, {0x20, 0x20, 0x20},
      {0x41, 0x41, 0x41}, {0x7E, 0x7E, 0x7E},
  };
  for (const Case& c : cases) {
    const auto row = RowOfCharacters(std::vector<uint8_t>(16, c.value), 14);
    EXPECT_EQ(quarn_app::EncodeRowLine(row, ControlMarking::kLineBreaks),
              std::string(16, static_cast<char>(c.line_breaks)))
        << int{c.value};
    EXPECT_EQ(quarn_app::EncodeRowLine(row, ControlMarking::kAllControls),
              std::string(16, static_cast<char>(c.all_controls)))
        << int{c.value};
  }
}

TEST(EncodeRowLineTest, TheReceivingRuleGivesBackEveryRow) {
  // A fixed seed gives the same rows on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // The row sizes of the widths 56, 112, 168 and 224 at two bits a pixel: 56 * 2 / 8 = 14.
  for (const size_t row_bytes : {14u, 28u, 42u, 56u}) {
    for (const ControlMarking marking :
         {ControlMarking::kLineBreaks, ControlMarking::kAllControls}) {
      for (int trial = 0; trial < 50; ++trial) {
        std::vector<uint8_t> row(row_bytes);
        for (uint8_t& byte : row) byte = static_cast<uint8_t>(random());
        // Mostly-zero and mostly-set rows make the marked values common.
        if (trial % 3 == 1) {
          // 0x21 leaves at most two bits of a byte, so characters of value 0, which must be
          // marked, come up often. This applies to 17 of the 50 trials.
          for (uint8_t& byte : row) byte &= 0x21;
        }
        const std::string line = quarn_app::EncodeRowLine(row, marking);
        ASSERT_EQ(line.size(), row_bytes * 8 / 7);
        // The length 3 is needed: without it the string would end at its own NUL, and a zero byte
        // in the line would go unnoticed.
        EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        EXPECT_EQ(DecodeRowLine(line, row_bytes), row);
      }
    }
  }
}

TEST(EncodeTransferTest, OpensWithTheWidthsKeywordAndEndsWithEop) {
  const Picture picture{112, 3, std::vector<uint8_t>(112 * 3, 1)};
  const std::string text = quarn_app::EncodeTransfer(picture, ControlMarking::kLineBreaks);
  const std::string row = quarn_app::EncodeRowLine(quarn_app::PackRow(std::vector<uint8_t>(112, 1)),
                                                   ControlMarking::kLineBreaks);
  // A 112-pixel row is 28 bytes, or 32 characters, so the text is 6 + 3 * (32 + 2) + 5 = 113 bytes
  // long.
  EXPECT_EQ(text, "sop2\r\n" + row + "\r\n" + row + "\r\n" + row + "\r\neop\r\n");
}

struct LayoutCase {
  const char* name;
  int image_width, image_height;
  quarn_app::PictureOptions options;
  quarn_app::Layout layout;
};

// rows can stay 0 with Fit::kWidth, where the height follows from the image. With kPad a 0 is
// among the refused cases below.
quarn_app::PictureOptions Options(int width, quarn_app::Fit fit, int rows = 0) {
  quarn_app::PictureOptions options;
  options.width = width;
  options.fit = fit;
  options.rows = rows;
  return options;
}

TEST(PlanLayoutTest, ShapesTheImageIntoThePicture) {
  using quarn_app::Fit;
  // By width, 1000 * 224 / 4800 = 46.7 rounds to 47 rows. Cropping to 224 x 112, a 2 : 1 shape,
  // keeps 2000 of the 4800 columns. Padding leaves 112 - 47 = 65 rows over, 32 of them above the
  // image. The last case would round to 0 rows and is raised to 1.
  const LayoutCase cases[] = {
      // A 4.8 : 1 panorama.
      {"PanoramaByWidth", 4800, 1000, Options(224, Fit::kWidth), {224, 47, {4800, 1000, 224, 47}}},
      {"PanoramaCropped",
       4800,
       1000,
       Options(224, Fit::kCrop, 112),
       {224, 112, {2000, 1000, 224, 112}}},
      {"PanoramaPadded",
       4800,
       1000,
       Options(224, Fit::kPad, 112),
       {224, 112, {4800, 1000, 224, 47}, 0, 32}},
      // A 2 : 3 portrait.
      {"PortraitByWidth",
       2000,
       3000,
       Options(112, Fit::kWidth),
       {112, 168, {2000, 3000, 112, 168}}},
      {"PortraitCropped",
       2000,
       3000,
       Options(224, Fit::kCrop, 168),
       {224, 168, {2000, 1500, 224, 168}}},
      {"PortraitPadded",
       2000,
       3000,
       Options(224, Fit::kPad, 168),
       {224, 168, {2000, 3000, 112, 168}, 56, 0}},
      {"SameShapeCropsNothing",
       448,
       336,
       Options(224, Fit::kCrop, 168),
       {224, 168, {448, 336, 224, 168}}},
      {"DefaultWidthIsTheWidestFilled",
       200,
       100,
       Options(0, Fit::kWidth),
       {168, 84, {200, 100, 168, 84}}},
      {"SmallImageIsEnlarged", 10, 10, Options(56, Fit::kWidth), {56, 56, {10, 10, 56, 56}}},
      {"AtLeastOneRow", 20000, 1, Options(224, Fit::kWidth), {224, 1, {20000, 1, 224, 1}}},
  };
  for (const LayoutCase& c : cases) {
    const quarn_app::Layout got =
        quarn_app::PlanLayout(c.image_width, c.image_height, c.options, "image.png");
    const quarn_app::Layout& want = c.layout;
    EXPECT_EQ(got.width, want.width) << c.name;
    EXPECT_EQ(got.rows, want.rows) << c.name;
    EXPECT_EQ(got.content.crop_width, want.content.crop_width) << c.name;
    EXPECT_EQ(got.content.crop_height, want.content.crop_height) << c.name;
    EXPECT_EQ(got.content.width, want.content.width) << c.name;
    EXPECT_EQ(got.content.height, want.content.height) << c.name;
    EXPECT_EQ(got.left, want.left) << c.name;
    EXPECT_EQ(got.top, want.top) << c.name;
  }
}

TEST(PlanLayoutTest, RefusesWhatItCannotMake) {
  using quarn_app::Fit;
  struct Case {
    const char* name;
    int image_width, image_height;
    quarn_app::PictureOptions options;
    const char* culprit;
  };
  // At width 224 a 224 x 101 image keeps its 101 rows, one more than this limit.
  quarn_app::PictureOptions low_limit = Options(224, Fit::kWidth);
  low_limit.max_rows = 100;
  const Case cases[] = {
      // 469 bytes of PNG can claim this: 11,200,000 rows at 56 pixels.
      {"TallerThanTheRowLimit", 1, 200000, Options(56, Fit::kWidth), "11,200,000 rows"},
      {"RowsAboveTheLimit", 100, 100, Options(56, Fit::kCrop, 4001), "--max-rows"},
      {"LowerLimit", 224, 101, low_limit, "allows 100"},
      {"NoRows", 100, 100, Options(56, Fit::kPad, 0), "--rows"},
      {"NotAPictureWidth", 100, 100, Options(100, Fit::kWidth), "--width"},
  };
  for (const Case& c : cases) {
    // Reaching ADD_FAILURE means that the layout was accepted. It does not stop the loop, so the
    // remaining cases still run. Only InputError is caught here; another exception type would end
    // the test as a failure.
    try {
      quarn_app::PlanLayout(c.image_width, c.image_height, c.options, "image.png");
      ADD_FAILURE() << c.name << ": no error";
    } catch (const quarn_app::InputError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.culprit)) << c.name;
    }
  }
}

}  // namespace
