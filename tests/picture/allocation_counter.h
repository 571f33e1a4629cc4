// Counts the heap allocations this test program makes, through replacements of
// the global operator new. Counting is on only inside a CountAllocations scope
// and off inside a PauseCounting scope (for the stand-ins, which may allocate).
#pragma once

#include <cstdint>

namespace picture_test {

class CountAllocations {
 public:
  CountAllocations();
  ~CountAllocations();
  CountAllocations(const CountAllocations&) = delete;
  CountAllocations& operator=(const CountAllocations&) = delete;
  uint64_t count() const;
};

class PauseCounting {
 public:
  PauseCounting();
  ~PauseCounting();
  PauseCounting(const PauseCounting&) = delete;
  PauseCounting& operator=(const PauseCounting&) = delete;

 private:
  bool was_counting_;
};

}  // namespace picture_test
