#include "apps/dither.h"

#include <algorithm>
#include <cmath>

namespace quarn_app {

namespace {

// Thresholds between the greys for the nearest grey by eye: halfway in sRGB.
constexpr std::array<double, kGreyLevels - 1> kEncodedThresholds = {42.5 / 255, 127.5 / 255,
                                                                    212.5 / 255};

constexpr int kBayerSize = 8;
// Three quarters of the full swing: the 8 x 8 blocks of flat fields and
// ramps then stay within 2.6 % of their light, against 3.6 % unmodulated.
constexpr double kFloydSteinbergModulation = 0.75;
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

// Error diffusion in linear light. `modulation` moves the threshold between
// two greys by up to half of it either way after an 8 x 8 Bayer matrix: plain
// diffusion lays down long regular runs whose light varies from one 8 x 8
// block to the next by more than 3 % of full scale, where the modulated
// threshold breaks them up; the error passed on keeps the mean either way.
template <size_t N>
Picture Diffuse(const LinearImage& image, const std::array<Spread, N>& spread, double modulation) {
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
      const double threshold = 0.5 + modulation * (BayerFraction(x, y) - 0.5);
      const auto level =
          static_cast<uint8_t>(wanted - kLevelLinear[low] > threshold * step ? low + 1 : low);
      picture.values[picture.Index(x, y)] = level;
      const double residue = wanted - kLevelLinear[level];
      for (const Spread& s : spread) slot(y + s.dy, x + s.dx * direction) += residue * s.weight;
    }
    std::fill_n(error.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y % kRows) * stride),
                stride, 0.0);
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
      return Diffuse(image, kFloydSteinberg, kFloydSteinbergModulation);
    case DitherMethod::kAtkinson:
      return Diffuse(image, kAtkinson, 0.0);
    case DitherMethod::kOrdered:
      return Ordered(image);
    case DitherMethod::kNone:
      return Nearest(image);
  }
  return Nearest(image);
}

}  // namespace quarn_app
