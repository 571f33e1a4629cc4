// PNG files in and out, through libpng's simplified interface.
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

std::vector<uint8_t> EncodeRgbPng(const RgbImage& image);
std::vector<uint8_t> EncodeGreyPng(const GreyImage& image);

// A whole file's bytes; InputError naming the file when it cannot be read.
std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path);

}  // namespace quarn_app
