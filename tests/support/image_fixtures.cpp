// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/image_fixtures.h"

#include <vips/vips.h>

#include <stdexcept>

namespace tool_testing {

// Turns raw 8-bit samples into the bytes of an encoded image, entirely in memory, and builds flat
// grey samples to feed it. The samples pass through a libvips image that gains a colour
// interpretation and, unless it is 1, an orientation, before the suffix selects the saver. A
// libvips failure becomes a std::runtime_error, and references held at that point are released
// before the throw.
std::vector<uint8_t> EncodeImage(const Samples& samples, const std::string& suffix,
                                 int orientation) {
  if (vips_init("tool_tests") != 0) throw std::runtime_error("vips_init failed");
  VipsImage* raw =
      vips_image_new_from_memory_copy(samples.data.data(), samples.data.size(), samples.width,
                                      samples.height, samples.bands, VIPS_FORMAT_UCHAR);
  if (raw == nullptr) throw std::runtime_error(vips_error_buffer());
  VipsImage* image = nullptr;
  const VipsInterpretation interpretation =
      samples.bands < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_copy(raw, &image, "interpretation", interpretation, nullptr) != 0) {
    g_object_unref(raw);
    throw std::runtime_error(vips_error_buffer());
  }
  g_object_unref(raw);
  if (orientation != 1) vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
  void* buffer = nullptr;
  size_t length = 0;
  const bool lossy = suffix == ".jpg" || suffix == ".webp";
  // libvips reads saver options from brackets after the suffix, so ".jpg" becomes ".jpg[Q=100]"
  // while ".png" stays as it is.
  const std::string format = lossy ? suffix + "[Q=100]" : suffix;
  const int result = vips_image_write_to_buffer(image, format.c_str(), &buffer, &length, nullptr);
  g_object_unref(image);
  if (result != 0) throw std::runtime_error(vips_error_buffer());
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  std::vector<uint8_t> encoded(bytes, bytes + length);
  g_free(buffer);
  return encoded;
}

Samples Flat(int width, int height, uint8_t grey) {
  // The product is formed in int before the cast, so it must fit one.
  return {width, height, 1, std::vector<uint8_t>(static_cast<size_t>(width * height), grey)};
}

}  // namespace tool_testing
