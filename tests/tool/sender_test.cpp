/*
 * Checks the sender's path from a grey image to the text it transmits: choosing a width, scaling,
 * quantising to four levels, packing four pixels into a byte, and encoding rows as lines of 7-bit
 * characters between a "sop" and an "eop" line. Expected values are mostly worked out by hand. For
 * the encoding, DecodeRowLine plays the receiver, so random rows can be sent through and compared,
 * while RowOfCharacters builds rows that must yield chosen characters. The tests share no state
 * and can run in any order.
 */
#include "apps/sender.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using quarn_app::ControlMarking;
using quarn_app::GreyImage;
using quarn_app::Picture;

// Takes ints so that tests can write plain numbers without a narrowing error; each must lie in 0
// to 255, as the cast keeps just the low eight bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (const int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}

// The receiving side's rule, applied as the plug-in applies it: each character
// shifts the row value right by 7 and enters its seven low bits at the top.
std::vector<uint8_t> DecodeRowLine(const std::string& line, size_t row_bytes) {
  // The starting zeros do not survive a full line: 16 characters shift a 14-byte row by 112 bits,
  // its whole length. The first character enters at bits 105 to 111 and 15 more shifts bring it
  // down to bits 0 to 6.
  std::vector<uint8_t> row(row_bytes, 0);
  const size_t bits = row_bytes * 8;
  for (const char c : line) {
    std::vector<uint8_t> shifted(row_bytes, 0);
    for (size_t i = 0; i < bits; ++i) {
      // In a 14-byte row, bit 104 takes old bit 111, while bit 105 would need bit 112 and so takes
      // bit 0 of the character. The highest character bit used is 6, so a marking in bit 7 has no
      // effect on the row.
      const size_t from = i + 7;
      int bit = 0;
      if (from < bits) {
        bit = (row[from / 8] >> (from % 8)) & 1;
      } else {
        bit = (static_cast<uint8_t>(c) >> (from - bits)) & 1;
      }
      shifted[i / 8] |= static_cast<uint8_t>(bit << (i % 8));
    }
    row = shifted;
  }
  return row;
}

TEST(DefaultWidthTest, IsTheWidestWidthTheImageFills) {
  // The pairs sit on both sides of a step: 111 still gives 56, 112 gives 112. Images narrower than
  // 56 get 56, and 4000 stays at 224.
  const std::pair<int, int> cases[] = {{1, 56},    {55, 56},   {56, 56},   {111, 56},  {112, 112},
                                       {167, 112}, {168, 168}, {224, 224}, {4000, 224}};
  for (const auto& [image_width, width] : cases) {
    EXPECT_EQ(quarn_app::DefaultWidth(image_width), width) << image_width;
  }
}

TEST(PackRowTest, PutsTheLeftmostPixelInTheLowestBitPair) {
  // Pixels 0, 1, 2, 3 give 0 + (1 << 2) + (2 << 4) + (3 << 6) = E4h; in reverse order they give 3
  // + 8 + 16 + 0 = 1Bh.
  EXPECT_EQ(quarn_app::PackRow(Bytes({0, 1, 2, 3, 3, 2, 1, 0})), Bytes({0xE4, 0x1B}));
}

TEST(EncodeRowLineTest, CharacterJCarriesBitsSevenJOnward) {
  // The row that the 16 letters A to P make on the receiving side.
  const auto row =
      Bytes({0x41, 0xE1, 0x90, 0x58, 0x34, 0x1E, 0x91, 0x49, 0xE5, 0x92, 0xD9, 0x74, 0x3E, 0xA1});
  // "A" (41h) fills bits 0 to 6 and the low bit of "B" (42h), a 0, is bit 7, so the first byte is
  // 41h. The rest of "B", 21h, and the two low bits of "C", C0h, make the second byte, E1h.
  EXPECT_EQ(quarn_app::EncodeRowLine(row, ControlMarking::kLineBreaks), "ABCDEFGHIJKLMNOP");
}

// A row whose characters take the given 7-bit values.
std::vector<uint8_t> RowOfCharacters(const std::vector<uint8_t>& values, size_t row_bytes) {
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
  // By default 00h, 0Ah and 0Dh get bit 7, so 0Ah is sent as 8Ah. With all controls marked, 01h,
  // 1Bh, 1Fh and 7Fh get it too, while 20h, 41h and 7Eh stay as they are in both modes.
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
  for (const size_t row_bytes : {14u, 28u, 42u, 56u}) {
    for (const ControlMarking marking :
         {ControlMarking::kLineBreaks, ControlMarking::kAllControls}) {
      for (int trial = 0; trial < 50; ++trial) {
        std::vector<uint8_t> row(row_bytes);
        for (uint8_t& byte : row) byte = static_cast<uint8_t>(random());
        // Mostly-zero and mostly-set rows make the marked values common.
        if (trial % 3 == 1) {
          // Trials 1, 4, 7 and so on keep just bits 0 and 5 of each byte, which makes characters
          // with the value 0 frequent.
          for (uint8_t& byte : row) byte &= 0x21;
        }
        const std::string line = quarn_app::EncodeRowLine(row, marking);
        ASSERT_EQ(line.size(), row_bytes * 8 / 7);
        // The explicit length 3 keeps the NUL in the search set; without it the string would end
        // before that character.
        EXPECT_EQ(line.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
        EXPECT_EQ(DecodeRowLine(line, row_bytes), row);
      }
    }
  }
}

TEST(EncodeTransferTest, OpensWithTheWidthsKeywordAndEndsWithEop) {
  // 112 pixels pack into 28 bytes, twice 14, hence "sop2" in the expected text.
  const Picture picture{112, 3, std::vector<uint8_t>(112 * 3, 1)};
  const std::string text = quarn_app::EncodeTransfer(picture, ControlMarking::kLineBreaks);
  const std::string row = quarn_app::EncodeRowLine(quarn_app::PackRow(std::vector<uint8_t>(112, 1)),
                                                   ControlMarking::kLineBreaks);
  EXPECT_EQ(text, "sop2\r\n" + row + "\r\n" + row + "\r\n" + row + "\r\neop\r\n");
}

TEST(QuantiseTest, TakesTheNearestLevelWithoutDithering) {
  // The level changes between 42 and 43, 127 and 128, and 212 and 213, as it would for evenly
  // spaced levels at 0, 85, 170 and 255.
  const std::pair<int, int> cases[] = {{0, 0},   {42, 0},  {43, 1},  {85, 1},  {127, 1},
                                       {128, 2}, {170, 2}, {212, 2}, {213, 3}, {255, 3}};
  for (const auto& [grey, level] : cases) {
    const GreyImage image{1, 1, {static_cast<uint8_t>(grey)}};
    EXPECT_EQ(quarn_app::Quantise(image, false).values, Bytes({level})) << grey;
  }
}

TEST(QuantiseTest, DitheringKeepsExactLevelsAndSpreadsTheErrorOfOthers) {
  GreyImage levels{8, 2, {}};
  // Each level occurs four times. A pixel exactly on a level leaves no error to pass on, so
  // dithering must give the same result as plain quantising.
  for (size_t i = 0; i < 16; ++i) levels.pixels.push_back(quarn_app::kLevelGrey[i % 4]);
  EXPECT_EQ(quarn_app::Quantise(levels, true).values, quarn_app::Quantise(levels, false).values);

  // Flat 128 lies between dark and light grey: plain quantising makes it all
  // light grey, diffusion mixes the two so that the mean stays near 128.
  const GreyImage flat{16, 16, std::vector<uint8_t>(256, 128)};
  const Picture plain = quarn_app::Quantise(flat, false);
  EXPECT_EQ(plain.values, std::vector<uint8_t>(256, 2));
  const Picture dithered = quarn_app::Quantise(flat, true);
  int sum = 0;
  for (const uint8_t v : dithered.values) {
    EXPECT_TRUE(v == 1 || v == 2) << int{v};
    sum += quarn_app::kLevelGrey[v];
  }
  // Over 256 pixels the tolerance of 2.0 lets the sum of greys be off by 512 at most.
  EXPECT_NEAR(sum / 256.0, 128.0, 2.0);
}

TEST(ScaleToWidthTest, KeepsTheImageAtItsOwnWidth) {
  GreyImage image{56, 3, std::vector<uint8_t>(56 * 3)};
  // The 168 pixels get the values 0 to 167, all different, so a shifted or blended pixel would
  // show.
  std::iota(image.pixels.begin(), image.pixels.end(), 0);
  const GreyImage scaled = quarn_app::ScaleToWidth(image, 56);
  EXPECT_EQ(scaled.height, 3);
  EXPECT_EQ(scaled.pixels, image.pixels);
}

TEST(ScaleToWidthTest, AveragesTheAreaEachPixelCovers) {
  // The rows are 0, 100, 200, 255 and 100, 0, 0, 255; halving the width makes each result pixel
  // cover a block of two by two. The second average, 177.5, must round up.
  const GreyImage image{4, 2, Bytes({0, 100, 200, 255, 100, 0, 0, 255})};
  const GreyImage scaled = quarn_app::ScaleToWidth(image, 2);
  EXPECT_EQ(scaled.width, 2);
  EXPECT_EQ(scaled.height, 1);
  EXPECT_EQ(scaled.pixels, Bytes({50, 178}));  // (0+100+100+0)/4, (200+255+0+255)/4 = 177.5
}

TEST(ScaleToWidthTest, KeepsTheAspectRatio) {
  // The height is h * width / w, rounded: 200 * 224 / 300 = 149.3 gives 149. For 1000 by 1 the
  // result would be 0.056, yet at least one row must remain; 10 by 400 checks enlarging.
  const std::tuple<int, int, int, int> cases[] = {
      {300, 200, 224, 149}, {100, 50, 224, 112}, {1000, 1, 56, 1}, {10, 400, 56, 2240}};
  for (const auto& [w, h, width, height] : cases) {
    const GreyImage image{w, h, std::vector<uint8_t>(static_cast<size_t>(w * h), 9)};
    const GreyImage scaled = quarn_app::ScaleToWidth(image, width);
    EXPECT_EQ(scaled.height, height) << w << "x" << h;
    // Averaging a flat image must give the same grey everywhere, so a pixel other than 9 would
    // mean the area weights do not add up to one.
    EXPECT_EQ(scaled.pixels, std::vector<uint8_t>(static_cast<size_t>(width * height), 9));
  }
}

}  // namespace
