// Turns an image into a picture transfer: grey, scaled to one of the four
// picture widths, quantised to four levels, and written as row lines.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "apps/png_io.h"

namespace quarn_app {

// Pixels per row for "sop1" to "sop4".
inline constexpr std::array<int, 4> kPictureWidths = {56, 112, 168, 224};
inline constexpr int kGreyLevels = 4;
// The grey each pixel value stands for: black, dark grey, light grey, white.
inline constexpr std::array<uint8_t, kGreyLevels> kLevelGrey = {0, 85, 170, 255};
inline constexpr int kPixelsPerRowByte = 4;
inline constexpr int kBitsPerCharacter = 7;
inline constexpr uint8_t kCharacterBits = 0x7F;
inline constexpr uint8_t kHighBit = 0x80;

// The widest picture width that the image fills; the narrowest when it fills none.
int DefaultWidth(int image_width);
// 1 to 4 for a picture width, 0 for any other.
int KeywordNumber(int width);

// Area-averaged resampling to `width` columns, keeping the aspect ratio on
// square pixels (at least one row).
GreyImage ScaleToWidth(const GreyImage& image, int width);

// Pixel values 0 to 3, rows from the top.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> values;
  uint8_t at(int x, int y) const { return values[Index(x, y)]; }
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
  }
};

// Nearest of the four levels, optionally with Floyd-Steinberg error diffusion.
Picture Quantise(const GreyImage& image, bool dither);

// One row packed two bits a pixel, the lowest bit pair leftmost: width / 4 bytes.
std::vector<uint8_t> PackRow(std::span<const uint8_t> values);

enum class ControlMarking {
  kLineBreaks,   // bit 7 on the 7-bit values 00h, 0Ah and 0Dh
  kAllControls,  // bit 7 on every value below 20h and on 7Fh
};

// The row as a full row line: 8 * bytes / 7 characters, character j carrying
// bits 7j to 7j + 6 of the row read as one little-endian number.
std::string EncodeRowLine(std::span<const uint8_t> row_bytes, ControlMarking marking);

// "sop1" to "sop4", one row line a row, "eop"; every line ends in CR LF.
std::string EncodeTransfer(const Picture& picture, ControlMarking marking);

}  // namespace quarn_app
