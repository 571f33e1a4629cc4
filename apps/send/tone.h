// SPDX-License-Identifier: GPL-3.0-or-later
// Tone adjustments before the picture is reduced to four greys. They work on
// sRGB-encoded values, the scale on which people judge light and dark.
#pragma once

#include "apps/send/image_input.h"

namespace quarn_app {

enum class LevelMode {
  // Stretch what the picture lacks at either end: a picture that already
  // reaches black and white is left as it is.
  kAuto,
  // Always stretch the range between the darkest and brightest 0.5 %.
  kStretch,
  kOff,
};

struct ToneOptions {
  LevelMode level = LevelMode::kAuto;
  double gamma = 1.0;       // above 1 brightens the middle tones
  double contrast = 0.0;    // -100 (flat grey) to 100 (twice the contrast)
  double brightness = 0.0;  // -100 (black) to 100 (white)
};

// The sRGB-encoded values, 0 to 1, that levelling brings to black and white.
struct LevelRange {
  double low = 0.0;
  double high = 1.0;
};

inline constexpr double kLevelClipFraction = 0.005;

LevelRange MeasureLevels(const LinearImage& image, LevelMode mode);
void ApplyTone(LinearImage& image, const ToneOptions& options);

}  // namespace quarn_app
