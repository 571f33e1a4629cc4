// SPDX-License-Identifier: GPL-3.0-or-later
// Reduces a linear-light picture to the receiver's four greys. Error diffusion
// works in linear light, so a dithered area gives off the light of the
// original: with Floyd-Steinberg and ordered dithering the mean of every
// 8 x 8 block matches within 2.5 % of full scale.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "apps/send/image_input.h"

namespace quarn_app {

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

inline constexpr int kGreyLevels = 4;
// The grey each pixel value stands for on the screen, sRGB: black, dark
// grey, light grey, white, and the same in linear light.
inline constexpr std::array<uint8_t, kGreyLevels> kLevelGrey = {0, 85, 170, 255};
inline constexpr std::array<double, kGreyLevels> kLevelLinear = {0.0, 0.09084171118, 0.40197777983,
                                                                 1.0};

enum class DitherMethod {
  kFloydSteinberg,  // serpentine
  kAtkinson,        // serpentine; passes on only 3/4 of the error, for more contrast
  kOrdered,         // 8 x 8 Bayer matrix between the two neighbouring greys
  kNone,            // the nearest grey as the eye sees it
};

Picture Dither(const LinearImage& image, DitherMethod method);

}  // namespace quarn_app
