// SPDX-License-Identifier: GPL-3.0-or-later
// Small images encoded in each format that the sender reads, made with the
// same image library, for tests that need real files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool_testing {

// 8-bit samples, rows from the top: 1 band grey, 2 grey and alpha, 3 RGB, 4 RGBA.
struct Samples {
  int width = 0;
  int height = 0;
  int bands = 1;
  std::vector<uint8_t> data;
};

// `suffix` chooses the format: ".jpg", ".png", ".webp", ".gif", ".tif", ".bmp".
// `orientation` (1 to 8) is recorded as EXIF orientation where the format has it.
// Lossy formats are written at their highest quality.
std::vector<uint8_t> EncodeImage(const Samples& samples, const std::string& suffix,
                                 int orientation = 1);

// A flat image of one grey.
Samples Flat(int width, int height, uint8_t grey);

}  // namespace tool_testing
