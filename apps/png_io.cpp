/*
 * Converts between PNG bytes and tightly packed 8-bit images, with one template decoding both
 * pixel formats and one function encoding both. The readers that take a path load the whole file
 * first and pass the path on as the label for errors. Decoding trouble is thrown as InputError and
 * encoding trouble as Failure.
 */
#include "apps/png_io.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "apps/errors.h"

namespace quarn_app {

namespace {

// Larger images are refused rather than risk running out of memory on a bad header.
constexpr uint64_t kMaxPixels = uint64_t{1} << 26;

// `format` and `channels` must agree: the buffer is sized from the first, the row stride from the
// second.
template <typename Image>
Image Decode(std::span<const uint8_t> png, const std::string& name, png_uint_32 format,
             int channels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    throw InputError(name + ": not a readable PNG image (" + image.message + ")");
  }
  // Checked before the buffer is allocated, and in 64 bits: 65536 x 65536 would wrap to 0 in 32.
  // An image of 8192 x 8192 is exactly the limit and passes. The free is needed because the read
  // has begun and will not be finished.
  if (uint64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    throw InputError(name + ": image of " + std::to_string(image.width) + " x " +
                     std::to_string(image.height) + " pixels is too large");
  }
  // Set only now, since beginning the read fills in the file's own format; PNG_IMAGE_SIZE depends
  // on it.
  image.format = format;
  Image result;
  result.width = static_cast<int>(image.width);
  result.height = static_cast<int>(image.height);
  result.pixels.resize(PNG_IMAGE_SIZE(image));
  const png_color white = {255, 255, 255};
  if (!png_image_finish_read(&image, &white, result.pixels.data(),
                             static_cast<png_int_32>(image.width) * channels, nullptr)) {
    throw InputError(name + ": damaged PNG image (" + image.message + ")");
  }
  return result;
}

std::vector<uint8_t> Encode(int width, int height, png_uint_32 format,
                            std::span<const uint8_t> pixels) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = format;
  png_alloc_size_t bytes = 0;
  // With no buffer given, this call only finds the size needed. A stride of 0 means rows without
  // padding.
  if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, pixels.data(), 0, nullptr)) {
    throw Failure(std::string("cannot encode PNG image: ") + image.message);
  }
  std::vector<uint8_t> png(bytes);
  if (!png_image_write_to_memory(&image, png.data(), &bytes, 0, pixels.data(), 0, nullptr)) {
    throw Failure(std::string("cannot encode PNG image: ") + image.message);
  }
  // The second call stores the size really written, so the vector is cut to that.
  png.resize(bytes);
  return png;
}

}  // namespace

GreyImage DecodeGreyPng(std::span<const uint8_t> png, const std::string& name) {
  return Decode<GreyImage>(png, name, PNG_FORMAT_GRAY, 1);
}

RgbImage DecodeRgbPng(std::span<const uint8_t> png, const std::string& name) {
  return Decode<RgbImage>(png, name, PNG_FORMAT_RGB, 3);
}

GreyImage ReadGreyPng(const std::filesystem::path& path) {
  return DecodeGreyPng(ReadWholeFile(path), path.string());
}

RgbImage ReadRgbPng(const std::filesystem::path& path) {
  return DecodeRgbPng(ReadWholeFile(path), path.string());
}

std::vector<uint8_t> EncodeRgbPng(const RgbImage& image) {
  return Encode(image.width, image.height, PNG_FORMAT_RGB, image.pixels);
}

std::vector<uint8_t> EncodeGreyPng(const GreyImage& image) {
  return Encode(image.width, image.height, PNG_FORMAT_GRAY, image.pixels);
}

std::vector<uint8_t> ReadWholeFile(const std::filesystem::path& path) {
  std::error_code error;
  // A directory can be opened like a file on Linux, so it is caught first. If the test itself
  // fails, it counts as no directory and the open below reports the reason.
  if (std::filesystem::is_directory(path, error)) {
    throw InputError(path.string() + ": is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path.string() + ": cannot open: " + std::strerror(errno));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(path.string() + ": cannot read");
  return bytes;
}

}  // namespace quarn_app
