// SPDX-License-Identifier: GPL-3.0-or-later
// The fuzz targets: each runs one input and throws InvariantFailure
// (fuzz_harness.h) when a check fails. The libFuzzer entries (fuzz/entry.cpp)
// and the regression replay (tests/fuzz/) reach them through kTargets.
#pragma once

#include <cstdint>
#include <span>

#include "fuzz/fuzz_harness.h"

namespace quarn_fuzz {

// The transcript splitter. Input: a chunking byte, then the transcript. The
// transcript is fed in chunks of sizes the first byte picks, and again at once;
// both must give the same pieces, which joined per line are the line, never
// exceed 254 bytes, and carry line numbers 1, 2, 3, ...
void RunTranscriptInput(std::span<const uint8_t> data);

// `quarn receive` through the tool's own code (receive_harness.cpp gives the
// input format and the checks).
void RunReceiveInput(std::span<const uint8_t> data);

// PNG decoding and `quarn send` on one image (image_harness.cpp).
void RunImageInput(std::span<const uint8_t> data);

// The command line through the tool's parser (options_harness.cpp).
void RunOptionsInput(std::span<const uint8_t> data);

struct Target {
  const char* name;  // its corpus is fuzz/corpus/<name>/, its reproducers fuzz/regressions/<name>/
  void (*run)(std::span<const uint8_t>);
};

inline constexpr Target kTargets[] = {
    {"pc", RunFuzzInput},     {"transcript", RunTranscriptInput}, {"receive", RunReceiveInput},
    {"image", RunImageInput}, {"options", RunOptionsInput},
};

}  // namespace quarn_fuzz
