// SPDX-License-Identifier: GPL-3.0-or-later
// PNG files in and out: libpng's simplified interface to read plain images,
// its full interface to write them and where palettes and text are needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace quarn_app {

// 8-bit samples, rows from the top, no padding.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height
  uint8_t at(int x, int y) const { return pixels[Index(x, y)]; }
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
  }
};

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3
};

// Any PNG, converted to grey; transparency is laid over white. `name` labels
// errors (InputError): the file name, or "standard input".
GreyImage DecodeGreyPng(std::span<const uint8_t> png, const std::string& name);
GreyImage ReadGreyPng(const std::filesystem::path& path);
RgbImage DecodeRgbPng(std::span<const uint8_t> png, const std::string& name);
RgbImage ReadRgbPng(const std::filesystem::path& path);

// Whether every chunk of a PNG file whose length and type are there also has
// its data and CRC there. libpng allocates a chunk at its declared length
// before reading it, so a decoder is to refuse a file for which this is false.
bool PngChunksFitTheData(std::span<const uint8_t> png);

// How the pixels are compressed: zlib's level (0 to 9) and strategy (run
// lengths only, or its default search), and whether libpng filters the rows
// (tries each of its filters per row) or leaves them as they are.
struct PngCompression {
  int level;
  bool run_lengths;
  bool filter_rows;
};
// What the tool writes: runs of equal bytes only, rows unfiltered. For a
// received picture (four greys, dithered) that is about as small as zlib's
// level 6 and a third of its time (docs/performance.md).
inline constexpr PngCompression kToolPngCompression{1, true, false};

std::vector<uint8_t> EncodeRgbPng(const RgbImage& image,
                                  PngCompression compression = kToolPngCompression);
std::vector<uint8_t> EncodeGreyPng(const GreyImage& image,
                                   PngCompression compression = kToolPngCompression);

// One tEXt chunk: a keyword of 1 to 79 Latin-1 characters and its text.
// A text chunk: tEXt, whose value is Latin-1, or iTXt, whose value is UTF-8.
struct PngText {
  std::string key;
  std::string value;
  bool utf8 = false;  // iTXt
  bool operator==(const PngText&) const = default;
};

// A palette PNG of the image's own colours, 2 bits a pixel for up to four of
// them and 4 bits for up to 16 (RGB beyond that), with the text chunks ahead
// of the pixels. Failure when libpng refuses, for instance a bad keyword.
std::vector<uint8_t> EncodeIndexedPng(const RgbImage& image, const std::vector<PngText>& text,
                                      PngCompression compression = kToolPngCompression);

// What a PNG says about itself, without decoding its pixels.
struct PngInfo {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  int color_type = 0;  // PNG_COLOR_TYPE_*
  std::vector<PngText> text;
  // The value of the first chunk with this key; empty when there is none.
  std::string Text(const std::string& key) const;
};
// InputError naming `name` when the bytes are no PNG.
PngInfo ReadPngInfo(std::span<const uint8_t> png, const std::string& name);

// The same of a file, reading only the chunks ahead of its pixels that say
// what it is (IHDR, PLTE, tEXt, iTXt), each of at most kPngInfoChunkMax bytes
// and together at most kPngInfoHeadMax; others are passed over unread.
// InputError naming the file when it cannot be read or is damaged.
inline constexpr uint32_t kPngInfoChunkMax = 64u << 10;
inline constexpr size_t kPngInfoHeadMax = 1u << 20;
PngInfo ReadPngFileInfo(const std::filesystem::path& path);

// A whole file's bytes; InputError naming the file when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

}  // namespace quarn_app
