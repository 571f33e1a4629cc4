// SPDX-License-Identifier: GPL-3.0-or-later
// Draws the sample picture: a house on a hill under a low sun, in grey. Its
// output is examples/sample.png, from which `quarn send` makes examples/sample.txt.
// Usage: quarn_sample_picture OUTPUT.png
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "apps/base/output_file.h"
#include "apps/base/png_io.h"

namespace {

constexpr int kWidth = 448;
constexpr int kHeight = 320;
constexpr int kSamples = 4;  // per axis, for smooth edges

double HillTop(double x) {
  return 215 + 18 * std::sin(x / 70.0) + 9 * std::sin(x / 23.0 + 1.3) - 0.06 * (x - 224);
}

bool InTriangle(double x, double y, double ax, double ay, double bx, double by, double cx,
                double cy) {
  auto side = [](double px, double py, double qx, double qy, double rx, double ry) {
    return (qx - px) * (ry - py) - (qy - py) * (rx - px);
  };
  const double d1 = side(ax, ay, bx, by, x, y);
  const double d2 = side(bx, by, cx, cy, x, y);
  const double d3 = side(cx, cy, ax, ay, x, y);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

bool InBox(double x, double y, double left, double top, double right, double bottom) {
  return x >= left && x < right && y >= top && y < bottom;
}

// The grey (0 black to 1 white) at a point of the picture.
double Shade(double x, double y) {
  // The house, in front of everything else.
  const double wall_left = 250, wall_right = 350, wall_top = 170, wall_bottom = 238;
  if (InTriangle(x, y, wall_left - 12, wall_top, wall_right + 12, wall_top, 300, 122)) {
    const bool tile_line = std::fmod(y - 122, 9.0) < 1.6;
    return tile_line ? 0.12 : 0.30;
  }
  if (InBox(x, y, 318, 128, 332, 158)) return 0.22;  // chimney
  if (InBox(x, y, wall_left, wall_top, wall_right, wall_bottom)) {
    if (InBox(x, y, 288, 196, 312, 238)) return InBox(x, y, 305, 215, 308, 218) ? 0.9 : 0.16;
    for (const double left : {262.0, 322.0}) {
      if (InBox(x, y, left, 184, left + 18, 202)) {
        const bool bar = std::fabs(x - (left + 9)) < 1 || std::fabs(y - 193) < 1;
        return bar ? 0.35 : 0.95;
      }
    }
    return 0.78 - 0.05 * std::fmod(std::floor((y - wall_top) / 6), 2.0);
  }
  // A tree on the left of the house.
  const double trunk_x = 150;
  const double canopy = std::hypot(x - trunk_x, (y - 168) * 1.15);
  if (canopy < 38) {
    // Lit from the sun's side, upper left.
    const double lit = ((trunk_x - x) + (168 - y)) / 76;
    return 0.24 + 0.16 * lit + 0.05 * std::sin(x * 0.45 + std::sin(y * 0.3) * 2);
  }
  if (InBox(x, y, trunk_x - 5, 190, trunk_x + 5, 232)) return 0.10;
  // The path from the door down the hill.
  const double path_half = 4 + (y - 238) * 0.35;
  if (y > 238 && std::fabs(x - (300 - (y - 238) * 0.8)) < path_half) return 0.64;
  // The hill, darker towards the front, with furrows.
  if (y > HillTop(x)) {
    const double depth = (y - HillTop(x)) / (kHeight - HillTop(x) + 1);
    const double furrow = 0.04 * std::sin(y * 0.9 + x * 0.05);
    return 0.55 - 0.35 * depth + furrow;
  }
  // The sun with its halo.
  const double sun_x = 96, sun_y = 78;
  const double sun = std::hypot(x - sun_x, y - sun_y);
  if (sun < 26) return 1.0;
  const double angle = std::atan2(y - sun_y, x - sun_x);
  const double ray = std::pow(std::fabs(std::cos(angle * 6)), 8) * std::exp(-(sun - 26) / 30);
  // The sky: dark above, light at the horizon.
  const double sky = 0.15 + 0.6 * std::pow(y / HillTop(x), 1.4);
  const double halo = 0.5 * std::exp(-(sun - 26) / 22);
  // Two thin clouds.
  const double cloud =
      std::max(std::exp(-std::pow((y - 52) / 5.0, 2) - std::pow((x - 300) / 70.0, 2)),
               std::exp(-std::pow((y - 96) / 4.0, 2) - std::pow((x - 380) / 50.0, 2)));
  return std::min(1.0, sky + halo + 0.35 * ray + 0.45 * cloud);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quarn_sample_picture OUTPUT.png\n");
    return 2;
  }
  quarn_app::GreyImage image{kWidth, kHeight, {}};
  image.pixels.reserve(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      double sum = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          sum += Shade(x + (sx + 0.5) / kSamples, y + (sy + 0.5) / kSamples);
        }
      }
      const double grey = std::clamp(sum / (kSamples * kSamples), 0.0, 1.0);
      image.pixels.push_back(static_cast<uint8_t>(std::lround(grey * 255)));
    }
  }
  try {
    quarn_app::WriteFileAtomically(argv[1], quarn_app::EncodeGreyPng(image));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn_sample_picture: %s\n", e.what());
    return 1;
  }
  return 0;
}
