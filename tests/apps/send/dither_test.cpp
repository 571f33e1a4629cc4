// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/dither.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

namespace {

using quarn_app::DitherMethod;
using quarn_app::LinearImage;
using quarn_app::Picture;

// Builds small images of linear light from a formula, dithers them to the four greys and checks
// the result in two ways. Brightness is judged by the mean light of 8 x 8 blocks, since single
// pixels of a dithered picture say little. Where the outcome is certain, as for input that already
// consists of the four greys, each pixel is compared. The formula receives x and y, and pixels are
// stored row by row from the top.
LinearImage Make(int width, int height, const std::function<double(int, int)>& value) {
  LinearImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image.pixels.push_back(static_cast<float>(value(x, y)));
  }
  return image;
}

// The largest difference, over all 8 x 8 blocks (and those the picture's
// edge cuts short), between the mean light of the picture's greys and of the
// image it was made from.
double WorstBlockError(const LinearImage& image, const Picture& picture) {
  double worst = 0;
  for (int by = 0; by < image.height; by += 8) {
    for (int bx = 0; bx < image.width; bx += 8) {
      double want = 0, got = 0, pixels = 0;
      for (int y = by; y < std::min(by + 8, image.height); ++y) {
        for (int x = bx; x < std::min(bx + 8, image.width); ++x) {
          want += image.at(x, y);
          // The value 0 to 3 is turned back into linear light, because the image is in that unit
          // and the levels are not compared as they look to the eye.
          got += quarn_app::kLevelLinear[picture.at(x, y)];
          ++pixels;
        }
      }
      // The difference is taken after summing, so errors of opposite sign within a block cancel,
      // as dithering intends. Dividing by the pixels really visited keeps short blocks right: with
      // 61 rows the last ones have 5 * 8 = 40.
      worst = std::max(worst, std::abs(want - got) / pixels);
    }
  }
  return worst;
}

struct Field {
  const char* name;
  std::function<double(int, int)> value;
};

// The divisors belong to the 224 x 160 image made from these: 223 and 159 are its last column and
// row, and 382 is their sum, so the ramps end at full light. In Steps the inner divisions are
// whole: x = 60, y = 25 gives (2 + 1) % 5 = 3, hence 0.75.
const Field kFields[] = {
    {"HorizontalRamp", [](int x, int) { return x / 223.0; }},
    {"VerticalRamp", [](int, int y) { return y / 159.0; }},
    {"DiagonalRamp", [](int x, int y) { return (x + y) / 382.0; }},
    {"SrgbRamp", [](int x, int) { return quarn_app::SrgbToLinear(x / 223.0); }},
    {"DarkRamp", [](int x, int) { return 0.1 * x / 223.0; }},
    {"Steps", [](int x, int y) { return ((x / 28 + y / 20) % 5) / 4.0; }},
};

class BrightnessTest : public testing::TestWithParam<DitherMethod> {};

TEST_P(BrightnessTest, EveryBlockGivesOffTheLightOfTheImage) {
  for (const Field& field : kFields) {
    const LinearImage image = Make(224, 160, field.value);
    EXPECT_LE(WorstBlockError(image, quarn_app::Dither(image, GetParam())), 0.03) << field.name;
  }
  // 61 rows: the last blocks are cut short by the picture's edge.
  for (const int rows : {64, 61}) {
    // Forty steps of 0.025 from black to white include levels between the greys, where a method
    // with a constant bias would show it.
    for (int step = 0; step <= 40; ++step) {
      const double level = step / 40.0;
      const LinearImage flat = Make(224, rows, [&](int, int) { return level; });
      EXPECT_LE(WorstBlockError(flat, quarn_app::Dither(flat, GetParam())), 0.03) << level;
    }
  }
}

// Atkinson and kNone are left out because they do not keep the brightness: the first drops part of
// the error and the second all of it.
INSTANTIATE_TEST_SUITE_P(Methods, BrightnessTest,
                         testing::Values(DitherMethod::kFloydSteinberg, DitherMethod::kOrdered),
                         [](const testing::TestParamInfo<DitherMethod>& case_info) {
                           // GoogleTest needs names that are unique and free of punctuation, so
                           // the methods are spelled out here.
                           return case_info.param == DitherMethod::kOrdered
                                      ? std::string("Ordered")
                                      : std::string("FloydSteinberg");
                         });

TEST(DitherTest, TheFourGreysStayAsTheyAre) {
  // The pattern changes every three columns and shifts with each row: x = 7, y = 2 gives (2 + 2) %
  // 4 = 0. Each pixel matches a grey exactly, so there is no error to spread, and any change would
  // come from the method itself.
  const LinearImage levels = Make(64, 16, [](int x, int y) {
    return quarn_app::kLevelLinear[static_cast<size_t>((x / 3 + y) % 4)];
  });
  for (const DitherMethod method : {DitherMethod::kFloydSteinberg, DitherMethod::kAtkinson,
                                    DitherMethod::kOrdered, DitherMethod::kNone}) {
    const Picture picture = quarn_app::Dither(levels, method);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 64; ++x) ASSERT_EQ(picture.at(x, y), (x / 3 + y) % 4) << x << "," << y;
    }
  }
}

TEST(DitherTest, OvershootBeyondBlackAndWhiteIsNotCarriedOn) {
  // A resampling filter rings a little past the ends; that must not spill
  // into the greys around.
  const LinearImage image = Make(64, 16, [](int x, int) { return x < 32 ? -0.05 : 1.05; });
  for (const DitherMethod method : {DitherMethod::kFloydSteinberg, DitherMethod::kAtkinson}) {
    const Picture picture = quarn_app::Dither(image, method);
    for (int y = 0; y < 16; ++y) {
      // If the excess of 0.05 were carried on, it would add up from pixel to pixel and in the end
      // flip one near the edge at x = 32.
      for (int x = 0; x < 64; ++x) ASSERT_EQ(picture.at(x, y), x < 32 ? 0 : 3) << x << "," << y;
    }
  }
}

TEST(DitherTest, WithoutDitheringTheNearestGreyByEyeIsTaken) {
  // The greys lie 85 apart in sRGB, so the changes fall at 42.5, 127.5 and 212.5, and each pair of
  // cases stands on either side of one. The nearest grey is chosen on this scale and not in linear
  // light.
  const std::pair<int, int> cases[] = {{0, 0},   {42, 0},  {43, 1},  {85, 1},  {127, 1},
                                       {128, 2}, {170, 2}, {212, 2}, {213, 3}, {255, 3}};
  for (const auto& [srgb, value] : cases) {
    const double linear = quarn_app::SrgbToLinear(srgb / 255.0);
    const LinearImage image = Make(1, 1, [&](int, int) { return linear; });
    EXPECT_EQ(quarn_app::Dither(image, DitherMethod::kNone).at(0, 0), value) << srgb;
  }
}

TEST(DitherTest, AtkinsonKeepsTheMiddleOfItsRangeButLosesLight) {
  // It passes on three quarters of the error: a mid grey keeps its mixture,
  // a grey close to white goes white.
  const LinearImage mid = Make(64, 64, [](int, int) { return 0.25; });
  // The limit is wider than the 0.03 used for the other methods, because part of the light is lost
  // even in the middle of the range.
  EXPECT_LE(WorstBlockError(mid, quarn_app::Dither(mid, DitherMethod::kAtkinson)), 0.05);
  const LinearImage pale = Make(64, 64, [](int, int) { return 0.95; });
  const Picture picture = quarn_app::Dither(pale, DitherMethod::kAtkinson);
  for (const uint8_t v : picture.values) ASSERT_EQ(v, 3);
}

}  // namespace
