// SPDX-License-Identifier: GPL-3.0-or-later
#include "apps/send/tone.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace quarn_app {

namespace {

// Automatic levelling leaves an end alone when the picture already shows it
// as black or white: its darkest (brightest) tones lie nearer black (white)
// than the next grey, less than half a grey step away.
constexpr double kAutoEndMargin = 42.5 / 255;
// Below this span a picture is all one tone: stretching it would only show
// its noise.
constexpr double kStretchMinSpan = 1.0 / 64;
// Automatic levelling raises the contrast of a range of span s at most
// 1 + 40 s times: a flat field stays as it is, a range of a tenth becomes
// five times as wide, a range of 0.15 and more reaches black and white.
constexpr double kAutoGainPerSpan = 40;
// Automatic levelling leaves a picture whose darkest and brightest 0.5 % lie
// this far apart or more as it is, and levels one within kAutoLevelledSpan in full.
constexpr double kAutoFullSpan = 0.5;
constexpr double kAutoLevelledSpan = 0.3;

double Encoded(float linear) {
  return LinearToSrgb(std::clamp(static_cast<double>(linear), 0.0, 1.0));
}

}  // namespace

LevelRange MeasureLevels(const LinearImage& image, LevelMode mode) {
  if (mode == LevelMode::kOff || image.pixels.empty()) return {};
  std::vector<double> encoded(image.pixels.size());
  std::transform(image.pixels.begin(), image.pixels.end(), encoded.begin(), Encoded);
  const auto clip = static_cast<size_t>(static_cast<double>(encoded.size()) * kLevelClipFraction);
  auto nth = [&](size_t n) {
    std::nth_element(encoded.begin(), encoded.begin() + static_cast<ptrdiff_t>(n), encoded.end());
    return encoded[n];
  };
  LevelRange range{nth(clip), nth(encoded.size() - 1 - clip)};
  if (mode == LevelMode::kAuto) {
    // A narrow range is stretched less than all the way, and a flat field
    // not at all, however near black or white it lies.
    const double measured_span = range.high - range.low;
    if (range.low <= kAutoEndMargin) range.low = 0;
    if (range.high >= 1 - kAutoEndMargin) range.high = 1;
    const double span = range.high - range.low;
    const double gain = std::min(1 / std::max(span, 1e-9), 1 + kAutoGainPerSpan * measured_span);
    // The extra room is shared out as the picture left it.
    const double extra = 1 / gain - span;
    const double room = range.low + (1 - range.high);
    if (room > 0) range.low -= extra * range.low / room;
    range.high = range.low + 1 / gain;
    // A picture whose tones span most of the range is left as it is, one
    // that spans little of it is levelled in full, and between the two the
    // levelling grows by degrees.
    const double weight =
        std::clamp((kAutoFullSpan - measured_span) / (kAutoFullSpan - kAutoLevelledSpan), 0.0, 1.0);
    range.low *= weight;
    range.high = 1 - weight * (1 - range.high);
  } else if (range.high - range.low < kStretchMinSpan) {
    return {};
  }
  return range;
}

void ApplyTone(LinearImage& image, const ToneOptions& options) {
  const LevelRange range = MeasureLevels(image, options.level);
  const bool identity = range.low == 0 && range.high == 1 && options.gamma == 1 &&
                        options.contrast == 0 && options.brightness == 0;
  if (identity) return;
  const double gain = 1 / (range.high - range.low);
  const double contrast = 1 + options.contrast / 100;
  const double brightness = options.brightness / 100;
  const double exponent = 1 / options.gamma;
  for (float& pixel : image.pixels) {
    double v = (Encoded(pixel) - range.low) * gain;
    v = 0.5 + (v - 0.5) * contrast + brightness;
    v = std::pow(std::clamp(v, 0.0, 1.0), exponent);
    pixel = static_cast<float>(SrgbToLinear(v));
  }
}

}  // namespace quarn_app
