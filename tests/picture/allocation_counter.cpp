/*
 * Replaces the global operator new and delete with malloc and free, so that requests pass through
 * Allocate, which raises one shared counter while the counting flag is set.
 */
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace picture_test {
namespace {

bool counting = false;
uint64_t allocations = 0;

void* Allocate(std::size_t bytes) {
  if (counting) ++allocations;
  // malloc may return null for zero bytes, which operator new must not do, so one byte is asked
  // for instead.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

CountAllocations::CountAllocations() {
  allocations = 0;
  counting = true;
}
CountAllocations::~CountAllocations() { counting = false; }
uint64_t CountAllocations::count() const { return allocations; }

// Saving the flag lets pauses nest: when an inner one ends, counting stays off.
PauseCounting::PauseCounting() : was_counting_(counting) { counting = false; }
PauseCounting::~PauseCounting() { counting = was_counting_; }

}  // namespace picture_test

void* operator new(std::size_t bytes) { return picture_test::Allocate(bytes); }
void* operator new[](std::size_t bytes) { return picture_test::Allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
