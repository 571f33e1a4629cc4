// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry for one target of targets.h, chosen at build time by
// QUARN_FUZZ_TARGET (fuzz/CMakeLists.txt). A failed check ends the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fuzz/targets.h"

// A model PC per input frees over a megabyte each time. Kept in ASan's usual
// 256 MB quarantine, that memory is never reused while it is still mapped, and
// every input pays for faulting in fresh pages; 16 MB still holds the frees of
// the last several inputs. ASAN_OPTIONS overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    quarn_fuzz::QUARN_FUZZ_TARGET({data, size});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn_fuzz: %s\n", e.what());
    std::abort();
  }
  return 0;
}
