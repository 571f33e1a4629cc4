// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/tone.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using quarn_app::LevelMode;
using quarn_app::LinearImage;
using quarn_app::ToneOptions;

// An image whose sRGB-encoded values run evenly from `low` to `high`.
LinearImage Ramp(double low, double high, int count = 1000) {
  LinearImage image{count, 1, {}};
  for (int i = 0; i < count; ++i) {
    const double encoded = low + (high - low) * i / (count - 1);
    image.pixels.push_back(static_cast<float>(quarn_app::SrgbToLinear(encoded)));
  }
  return image;
}

double Encoded(float linear) { return quarn_app::LinearToSrgb(linear); }

TEST(MeasureLevelsTest, FindsTheRangeWithoutTheDarkestAndBrightestHalfPercent) {
  struct Case {
    const char* name;
    LinearImage image;
    LevelMode mode;
    double low, high;
  };
  LinearImage specks = Ramp(0.2, 0.6);
  // 0.3 % pure black and white specks are ignored.
  for (int i = 0; i < 3; ++i) {
    specks.pixels[static_cast<size_t>(i * 100)] = 0;
    specks.pixels[static_cast<size_t>(i * 100 + 50)] = 1;
  }
  const Case cases[] = {
      {"Stretch", Ramp(0.2, 0.6), LevelMode::kStretch, 0.202, 0.598},
      {"StretchIgnoresSpecks", specks, LevelMode::kStretch, 0.201, 0.599},
      {"StretchAFullRange", Ramp(0, 1), LevelMode::kStretch, 0.005, 0.995},
      // Automatic levelling leaves an end that the picture reaches.
      {"AutoFullRange", Ramp(0, 1), LevelMode::kAuto, 0, 1},
      {"AutoDark", Ramp(0, 0.3), LevelMode::kAuto, 0, 0.2985},
      {"AutoNearlyWhite", Ramp(0.7, 0.9), LevelMode::kAuto, 0.701, 1},
      // Between a span of 0.3 and 0.5, levelling grows by degrees; from 0.5 on
      // a picture keeps its tones.
      {"AutoPartly", Ramp(0.3, 0.7), LevelMode::kAuto, 0.1570, 0.8430},
      {"AutoWide", Ramp(0.2, 0.75), LevelMode::kAuto, 0, 1},
      {"AutoBright", Ramp(0.75, 1), LevelMode::kAuto, 0.7513, 1},
      // A narrow range is stretched five times, and stays dark; a flat field is left.
      {"AutoNarrow", Ramp(0.4, 0.5), LevelMode::kAuto, 0.3549, 0.5565},
      // Tones within half a grey step of black already show as black.
      {"AutoNearlyBlack", Ramp(0.1, 0.3), LevelMode::kAuto, 0, 0.299},
      {"AutoFlat", Ramp(0.5, 0.5), LevelMode::kAuto, 0, 1},
      {"StretchFlat", Ramp(0.5, 0.5), LevelMode::kStretch, 0, 1},
      {"Off", Ramp(0.2, 0.6), LevelMode::kOff, 0, 1},
  };
  for (const Case& c : cases) {
    const quarn_app::LevelRange range = quarn_app::MeasureLevels(c.image, c.mode);
    EXPECT_NEAR(range.low, c.low, 0.002) << c.name;
    EXPECT_NEAR(range.high, c.high, 0.002) << c.name;
  }
}

TEST(ApplyToneTest, ThePicturesThatNeedNothingAreLeftAsTheyAre) {
  const LinearImage full = Ramp(0, 1);
  LinearImage image = full;
  quarn_app::ApplyTone(image, ToneOptions{});
  EXPECT_EQ(image.pixels, full.pixels);
  // A flat field keeps its grey.
  for (const double grey : {0.1, 0.5, 0.9}) {
    LinearImage flat = Ramp(grey, grey);
    quarn_app::ApplyTone(flat, ToneOptions{});
    for (const float v : flat.pixels) ASSERT_NEAR(Encoded(v), grey, 1e-6);
  }
}

TEST(ApplyToneTest, EachOptionMovesTheTonesItsWay) {
  struct Case {
    const char* name;
    ToneOptions options;
    double from;  // sRGB-encoded, in a full-range picture
    double to;
  };
  auto only = [](std::function<void(ToneOptions&)> set) {
    ToneOptions options;
    options.level = LevelMode::kOff;
    set(options);
    return options;
  };
  const Case cases[] = {
      {"GammaBrightens", only([](ToneOptions& o) { o.gamma = 2; }), 0.25, 0.5},
      {"GammaDarkens", only([](ToneOptions& o) { o.gamma = 0.5; }), 0.5, 0.25},
      {"ContrastSpreads", only([](ToneOptions& o) { o.contrast = 100; }), 0.25, 0.0},
      {"ContrastSpreadsUp", only([](ToneOptions& o) { o.contrast = 50; }), 0.75, 0.875},
      {"LessContrast", only([](ToneOptions& o) { o.contrast = -100; }), 0.9, 0.5},
      {"Brightness", only([](ToneOptions& o) { o.brightness = 20; }), 0.5, 0.7},
      {"Darkness", only([](ToneOptions& o) { o.brightness = -60; }), 0.5, 0.0},
  };
  for (const Case& c : cases) {
    LinearImage image = Ramp(0, 1, 1001);
    quarn_app::ApplyTone(image, c.options);
    const auto at = static_cast<size_t>(c.from * 1000);
    EXPECT_NEAR(Encoded(image.pixels[at]), c.to, 0.002) << c.name;
  }
}

TEST(ApplyToneTest, AutomaticLevellingBringsADarkPictureToWhite) {
  LinearImage image = Ramp(0, 0.3);
  quarn_app::ApplyTone(image, ToneOptions{});
  EXPECT_EQ(image.pixels.front(), 0.0f);
  EXPECT_NEAR(Encoded(image.pixels[995]), 1.0, 0.002);
  EXPECT_NEAR(Encoded(image.pixels[500]), 0.5, 0.01);
}

}  // namespace
