// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/allocation_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace testing_support {
namespace {

// Per thread: the fuzzing engine's own threads may allocate at any time.
thread_local bool counting = false;
// Only operator new adds to this, through Allocate and AllocateAligned, and only while `counting`
// is set. Both variables belong to the thread, so a scope opened on one thread neither sees nor
// disturbs the allocations of another.
thread_local uint64_t allocations = 0;

#ifdef QUARN_REUSE_LARGE_BLOCKS
constexpr std::size_t kLargeBlockBytes = 64 * 1024;
constexpr int kKeptBlocks = 8;
thread_local void* kept[kKeptBlocks] = {};
thread_local std::size_t kept_bytes[kKeptBlocks] = {};

// Hands out a kept block only when its usable size equals the request exactly: a kept block of
// 70000 bytes serves a request for 70000, not one for 69000. The slot is emptied first, so a block
// has one owner at a time.
void* TakeKept(std::size_t bytes) {
  if (bytes < kLargeBlockBytes) return nullptr;
  for (int i = 0; i < kKeptBlocks; ++i) {
    if (kept[i] != nullptr && kept_bytes[i] == bytes) {
      void* p = kept[i];
      kept[i] = nullptr;
      return p;
    }
  }
  return nullptr;
}

// Returns true when it has taken the block over, and the caller must then not free it. Small
// blocks, null, and blocks that find all eight slots full are left to the caller.
bool Keep(void* p) {
  if (p == nullptr) return false;
  // Plain operator delete does not pass the size, so the allocator is asked for it.
  const std::size_t bytes = malloc_usable_size(p);
  if (bytes < kLargeBlockBytes) return false;
  for (int i = 0; i < kKeptBlocks; ++i) {
    if (kept[i] == nullptr) {
      kept[i] = p;
      kept_bytes[i] = bytes;
      return true;
    }
  }
  return false;
}
#else
// Without the macro nothing is kept: Allocate goes to malloc and Free to std::free each time.
void* TakeKept(std::size_t) { return nullptr; }
bool Keep(void*) { return false; }
#endif

void* Allocate(std::size_t bytes) {
  // Counted before the block is found, so a reused block and a failed request count like a fresh
  // one.
  if (counting) ++allocations;
  if (void* p = TakeKept(bytes)) return p;
  // malloc(0) may return null, which AllocateOrThrow would take for lack of memory, so at least
  // one byte is requested.
  return std::malloc(bytes == 0 ? 1 : bytes);
}

void* AllocateOrThrow(std::size_t bytes) {
  if (void* p = Allocate(bytes)) return p;
  throw std::bad_alloc();
}

void* AllocateAligned(std::size_t bytes, std::align_val_t alignment) {
  if (counting) ++allocations;
  const auto align = static_cast<std::size_t>(alignment);
  // The size is rounded up to a multiple of the alignment, as aligned_alloc traditionally
  // requires: 100 bytes at 64 become 163 / 64 * 64 = 128. Zero bytes stay 0 here and get one whole
  // alignment unit below.
  const std::size_t rounded = (bytes + align - 1) / align * align;
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

void* AllocateAlignedOrThrow(std::size_t bytes, std::align_val_t alignment) {
  if (void* p = AllocateAligned(bytes, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

void Free(void* p) {
  if (!Keep(p)) std::free(p);
}

// Starts again from 0, and the destructor switches counting off whatever it was before, so these
// scopes are not meant to nest.
CountAllocations::CountAllocations() {
  allocations = 0;
  counting = true;
}
CountAllocations::~CountAllocations() { counting = false; }
// Reads the calling thread's counter, so it must be called on the thread that opened the scope.
uint64_t CountAllocations::count() const { return allocations; }

// Remembers the earlier state rather than assuming it was on, so pauses can nest and one outside
// any counting scope leaves counting off.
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
void operator delete(void* p) noexcept { testing_support::Free(p); }
void operator delete[](void* p) noexcept { testing_support::Free(p); }
void operator delete(void* p, std::size_t) noexcept { testing_support::Free(p); }
void operator delete[](void* p, std::size_t) noexcept { testing_support::Free(p); }
// Goes straight to std::free, which fits because both malloc and aligned_alloc blocks may be
// released that way.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
