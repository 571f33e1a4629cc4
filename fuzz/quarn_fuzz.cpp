// libFuzzer entry: one input is one run of QUARN on a fresh PC (fuzz_harness.h
// gives the input format and what is checked). A failed check ends the process.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "fuzz/fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    quarn_fuzz::RunFuzzInput({data, size});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn_fuzz: %s\n", e.what());
    std::abort();
  }
  return 0;
}
