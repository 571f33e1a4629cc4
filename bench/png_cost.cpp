// SPDX-License-Identifier: GPL-3.0-or-later
// What saving a picture costs at each PNG compression setting: for every PNG
// given (a received picture, say), the processor time of one encode as the
// picture keeper makes it (median of many), and the bytes it comes to.
// Usage: quarn_png_cost [-n ENCODES] PICTURE.png ...
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "apps/base/png_io.h"

namespace {

double ProcessSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Setting {
  const char* name;
  quarn_app::PngCompression compression;
};

constexpr Setting kSettings[] = {
    {"level 6, filters", {6, false, true}}, {"level 6", {6, false, false}},
    {"level 3", {3, false, false}},         {"level 1", {1, false, false}},
    {"level 1, filters", {1, false, true}}, {"run lengths", {1, true, false}},
    {"level 0", {0, false, false}},
};

}  // namespace

int main(int argc, char** argv) {
  int encodes = 201;
  int first = 1;
  if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
    encodes = std::max(1, std::atoi(argv[2]));
    first = 3;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: quarn_png_cost [-n ENCODES] PICTURE.png ...\n");
    return 2;
  }
  try {
    for (int i = first; i < argc; ++i) {
      const quarn_app::RgbImage image = quarn_app::ReadRgbPng(argv[i]);
      std::printf("%s (%d x %d)\n", argv[i], image.width, image.height);
      for (const Setting& setting : kSettings) {
        std::vector<double> times;
        size_t bytes = 0;
        for (int n = 0; n < encodes; ++n) {
          const double start = ProcessSeconds();
          bytes = quarn_app::EncodeIndexedPng(image, {}, setting.compression).size();
          times.push_back(ProcessSeconds() - start);
        }
        std::nth_element(times.begin(), times.begin() + encodes / 2, times.end());
        std::printf("  %-18s %7.3f ms %8zu bytes\n", setting.name, times[times.size() / 2] * 1e3,
                    bytes);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn_png_cost: %s\n", e.what());
    return 1;
  }
  return 0;
}
