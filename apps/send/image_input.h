// SPDX-License-Identifier: GPL-3.0-or-later
// Photographs and drawings in, as grey in linear light: JPEG, PNG, WebP, GIF
// (first frame), TIFF (first page) and BMP, decoded by libvips with the EXIF
// orientation applied, reduced to luminance and shrunk with a Lanczos filter.
//
// Opening reads only the header; nothing is decoded until Render, so a caller
// can refuse a picture by its size before any pixel is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quarn_app {

// Luminance in linear light, 0 black to 1 white (a filter may overshoot a
// little either side), rows from the top.
struct LinearImage {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;  // width * height
  float at(int x, int y) const { return pixels[Index(x, y)]; }
  size_t Index(int x, int y) const {
    return static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
  }
};

enum class ImageFormat { kJpeg, kPng, kWebp, kGif, kTiff, kBmp };
const char* FormatName(ImageFormat format);

// The most an input may hold, from a file or from standard input.
inline constexpr uint64_t kMaxInputBytes = uint64_t{256} << 20;
// Larger pictures are refused from their header: decoding them would take
// too long, whatever the memory.
inline constexpr uint64_t kMaxImagePixels = uint64_t{1} << 27;
// No photograph is longer a side; a taller image costs time row by row.
inline constexpr uint64_t kMaxImageSide = 65535;

// The part of the picture to keep and the size to bring it to, as the picture
// is seen (after its orientation): a centred `crop_width` x `crop_height` of
// the whole, resized to `width` x `height`.
struct RenderRequest {
  int crop_width = 0;
  int crop_height = 0;
  int width = 0;
  int height = 0;
};

class ImageInput {
 public:
  // Reads the header of an encoded image held in memory; `bytes` must outlive
  // the ImageInput. InputError (naming `name`) for anything that is not a
  // readable image of one of the formats, or too large.
  static ImageInput FromMemory(std::span<const uint8_t> bytes, const std::string& name);
  // The same for a file, which is read as it is decoded.
  static ImageInput FromFile(const std::filesystem::path& path);
  // The same for a pipe or any descriptor, read as it is decoded and refused
  // beyond kMaxInputBytes; then Render may be called only once.
  static ImageInput FromDescriptor(int fd, const std::string& name);

  ImageInput(ImageInput&&) noexcept;
  ImageInput& operator=(ImageInput&&) noexcept;
  ~ImageInput();

  ImageFormat format() const;
  // The file name, or what stands for it in messages.
  const std::string& name() const;
  // As the picture is seen: the stored size with the orientation applied.
  int width() const;
  int height() const;

  // Decodes, crops, shrinks (or enlarges) and orients. InputError for a
  // damaged or truncated image.
  LinearImage Render(const RenderRequest& request) const;

  struct State;

 private:
  explicit ImageInput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A count with thousands separated: 11,200,000.
std::string Grouped(uint64_t count);

// sRGB-encoded values, 0 to 1, to linear light and back.
double SrgbToLinear(double encoded);
double LinearToSrgb(double linear);

}  // namespace quarn_app
