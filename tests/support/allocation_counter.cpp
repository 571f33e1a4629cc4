#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace testing_support {
namespace {

// Per thread: the fuzzing engine's own threads may allocate at any time.
thread_local bool counting = false;
thread_local uint64_t allocations = 0;

void* Allocate(std::size_t bytes) {
  if (counting) ++allocations;
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* AllocateOrThrow(std::size_t bytes) {
  if (void* p = Allocate(bytes)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t bytes, std::align_val_t alignment) {
  if (counting) ++allocations;
  const auto align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (bytes + align - 1) / align * align;
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

void* AllocateAlignedOrThrow(std::size_t bytes, std::align_val_t alignment) {
  if (void* p = AllocateAligned(bytes, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

CountAllocations::CountAllocations() {
  allocations = 0;
  counting = true;
}
CountAllocations::~CountAllocations() { counting = false; }
uint64_t CountAllocations::count() const { return allocations; }

PauseCounting::PauseCounting() : was_counting_(counting) { counting = false; }
PauseCounting::~PauseCounting() { counting = was_counting_; }

}  // namespace testing_support

// Every form of the global operator new and delete, so that no allocation
// escapes the count and every block goes back to the allocator it came from.
void* operator new(std::size_t bytes) { return testing_support::AllocateOrThrow(bytes); }
void* operator new[](std::size_t bytes) { return testing_support::AllocateOrThrow(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return testing_support::Allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return testing_support::Allocate(bytes);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return testing_support::AllocateAlignedOrThrow(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return testing_support::AllocateAlignedOrThrow(bytes, alignment);
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return testing_support::AllocateAligned(bytes, alignment);
}
void* operator new[](std::size_t bytes, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return testing_support::AllocateAligned(bytes, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
