// SPDX-License-Identifier: GPL-3.0-or-later
// Counts the heap allocations made on this thread through the global operator
// new, which this library replaces. Counting is on only inside a
// CountAllocations scope and off again inside a PauseCounting scope, so that
// the platform (DOS, QJ, the trace) may allocate while the plug-in may not.
#pragma once

#include <cstdint>

namespace testing_support {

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

}  // namespace testing_support
