// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/dither.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quarn_app {

namespace {

// Thresholds between the greys for the nearest grey by eye: halfway in sRGB.
constexpr std::array<double, kGreyLevels - 1> kEncodedThresholds = {42.5 / 255, 127.5 / 255,
                                                                    212.5 / 255};

constexpr int kBayerSize = 8;
// How far the light of an 8 x 8 block of a diffused picture may stray from
// the image's before pixels are moved to the next grey, in full scale.
constexpr double kBlockTolerance = 0.025;
constexpr int kBlockSize = 8;
constexpr std::array<std::array<uint8_t, kBayerSize>, kBayerSize> kBayer = {{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

// The lower of the two greys that `v` lies between (clamped to the ends).
uint8_t LowerLevel(double v) {
  uint8_t low = 0;
  while (low + 2 < kGreyLevels && v >= kLevelLinear[low + 1u]) ++low;
  return low;
}

double BayerFraction(int x, int y) {
  return (kBayer[static_cast<size_t>(y % kBayerSize)][static_cast<size_t>(x % kBayerSize)] + 0.5) /
         (kBayerSize * kBayerSize);
}

struct Spread {
  int dx;
  int dy;
  double weight;
};
constexpr std::array<Spread, 4> kFloydSteinberg = {
    {{1, 0, 7.0 / 16}, {-1, 1, 3.0 / 16}, {0, 1, 5.0 / 16}, {1, 1, 1.0 / 16}}};
constexpr std::array<Spread, 6> kAtkinson = {{{1, 0, 1.0 / 8},
                                              {2, 0, 1.0 / 8},
                                              {-1, 1, 1.0 / 8},
                                              {0, 1, 1.0 / 8},
                                              {1, 1, 1.0 / 8},
                                              {0, 2, 1.0 / 8}}};

// Error diffusion in linear light: each pixel takes the nearest grey to its
// value plus the error passed on to it.
template <size_t N>
Picture Diffuse(const LinearImage& image, const std::array<Spread, N>& spread) {
  constexpr int kMargin = 2;
  constexpr int kRows = 3;  // the current row and the two the error can reach
  Picture picture{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
  const size_t stride = static_cast<size_t>(image.width) + 2 * kMargin;
  std::vector<double> error(stride * kRows);
  auto slot = [&](int row, int x) -> double& {
    return error[static_cast<size_t>(row % kRows) * stride + static_cast<size_t>(x + kMargin)];
  };
  for (int y = 0; y < image.height; ++y) {
    const bool leftward = y % 2 == 1;
    const int direction = leftward ? -1 : 1;
    for (int i = 0; i < image.width; ++i) {
      const int x = leftward ? image.width - 1 - i : i;
      const double wanted = std::clamp(static_cast<double>(image.at(x, y)), 0.0, 1.0) + slot(y, x);
      const uint8_t low = LowerLevel(wanted);
      const double step = kLevelLinear[low + 1u] - kLevelLinear[low];
      const auto level =
          static_cast<uint8_t>(wanted - kLevelLinear[low] > step / 2 ? low + 1 : low);
      picture.values[picture.Index(x, y)] = level;
      const double residue = wanted - kLevelLinear[level];
      for (const Spread& s : spread) slot(y + s.dy, x + s.dx * direction) += residue * s.weight;
    }
    std::fill_n(error.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y % kRows) * stride),
                stride, 0.0);
  }
  return picture;
}

// Floyd-Steinberg keeps the light of the whole, but its runs of dots can
// leave an 8 x 8 block a few per cent off the image's light (3.6 % at worst
// in a flat field of 0.875); an ordered matrix cut short by the picture's
// edge does the same. Where a block strays by more than the tolerance,
// the pixels whose values lie nearest the next grey towards the image take it,
// one at a time: a few pixels of a few blocks, the texture otherwise kept.
Picture BalanceBlocks(const LinearImage& image, Picture picture) {
  for (int top = 0; top < image.height; top += kBlockSize) {
    for (int left = 0; left < image.width; left += kBlockSize) {
      const int bottom = std::min(top + kBlockSize, image.height);
      const int right = std::min(left + kBlockSize, image.width);
      const auto pixels = static_cast<double>((bottom - top) * (right - left));
      double excess = 0;  // light given off beyond the image's, summed over the block
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) {
          excess += kLevelLinear[picture.at(x, y)] -
                    std::clamp(static_cast<double>(image.at(x, y)), 0.0, 1.0);
        }
      }
      while (std::abs(excess) > kBlockTolerance * pixels) {
        const int direction = excess > 0 ? -1 : 1;
        double best_cost = 0;
        size_t best = SIZE_MAX;
        for (int y = top; y < bottom; ++y) {
          for (int x = left; x < right; ++x) {
            const int level = picture.at(x, y) + direction;
            if (level < 0 || level >= kGreyLevels) continue;
            const double v = std::clamp(static_cast<double>(image.at(x, y)), 0.0, 1.0);
            // How much further from its value the pixel's grey moves.
            const double cost = std::abs(kLevelLinear[static_cast<size_t>(level)] - v) -
                                std::abs(kLevelLinear[picture.at(x, y)] - v);
            // A step must bring the block nearer; in a block cut short by the
            // picture's edge one may leap past the image's light.
            const double change =
                kLevelLinear[static_cast<size_t>(level)] - kLevelLinear[picture.at(x, y)];
            if (std::abs(excess + change) >= std::abs(excess)) continue;
            if (best == SIZE_MAX || cost < best_cost) {
              best_cost = cost;
              best = picture.Index(x, y);
            }
          }
        }
        if (best == SIZE_MAX) break;
        const uint8_t from = picture.values[best];
        picture.values[best] = static_cast<uint8_t>(from + direction);
        excess += kLevelLinear[picture.values[best]] - kLevelLinear[from];
      }
    }
  }
  return picture;
}

Picture Ordered(const LinearImage& image) {
  Picture picture{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double v = std::clamp(static_cast<double>(image.at(x, y)), 0.0, 1.0);
      const uint8_t low = LowerLevel(v);
      const double fraction =
          (v - kLevelLinear[low]) / (kLevelLinear[low + 1u] - kLevelLinear[low]);
      picture.values[picture.Index(x, y)] =
          static_cast<uint8_t>(fraction > BayerFraction(x, y) ? low + 1 : low);
    }
  }
  return picture;
}

Picture Nearest(const LinearImage& image) {
  Picture picture{image.width, image.height, std::vector<uint8_t>(image.pixels.size())};
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const double encoded = LinearToSrgb(std::clamp(static_cast<double>(image.pixels[i]), 0.0, 1.0));
    picture.values[i] = static_cast<uint8_t>(
        std::upper_bound(kEncodedThresholds.begin(), kEncodedThresholds.end(), encoded) -
        kEncodedThresholds.begin());
  }
  return picture;
}

}  // namespace

Picture Dither(const LinearImage& image, DitherMethod method) {
  switch (method) {
    case DitherMethod::kFloydSteinberg:
      return BalanceBlocks(image, Diffuse(image, kFloydSteinberg));
    case DitherMethod::kAtkinson:
      return Diffuse(image, kAtkinson);
    case DitherMethod::kOrdered:
      return BalanceBlocks(image, Ordered(image));
    case DitherMethod::kNone:
      return Nearest(image);
  }
  return Nearest(image);
}

}  // namespace quarn_app
