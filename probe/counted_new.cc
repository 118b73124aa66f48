// The program's own operator new and delete, every standard form, replaced so
// that each block they hand out is counted in the heap-use summary.
//
// Linked into each program as an object file: in a static library the
// replacement would be picked up only if something happened to pull its
// object in before the C++ runtime's own definitions.
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "probe/heap_use.h"

#ifdef _WIN32
#include <malloc.h>
#endif

namespace {

// The unsized forms of delete are not told the size, so each block carries
// it in a header in front of it. The header is as large as the block's
// alignment (at least the fundamental one), which keeps the block aligned.
constexpr std::size_t kFundamental = alignof(std::max_align_t);
static_assert(kFundamental >= sizeof(std::size_t));

std::size_t headerFor(std::size_t alignment) {
  return alignment > kFundamental ? alignment : kFundamental;
}

/// A counted block of `bytes` aligned to `alignment` (a power of two), or
/// null when the heap has no room for it.
void* allocate(std::size_t bytes, std::size_t alignment) noexcept {
  const std::size_t header = headerFor(alignment);
  // Room for the header and for rounding up to a whole number of alignments.
  if (header > std::numeric_limits<std::size_t>::max() / 4 ||
      bytes > std::numeric_limits<std::size_t>::max() - 2 * header)
    return nullptr;
  void* base = nullptr;
  if (alignment <= kFundamental) {
    base = std::malloc(header + bytes);
  } else {
#ifdef _WIN32
    base = _aligned_malloc(header + bytes, alignment);
#else
    // aligned_alloc wants a whole number of alignments.
    const std::size_t total = (header + bytes + alignment - 1) & ~(alignment - 1);
    base = std::aligned_alloc(alignment, total);
#endif
  }
  if (base == nullptr) return nullptr;
  char* block = static_cast<char*>(base) + header;
  std::memcpy(block - sizeof bytes, &bytes, sizeof bytes);
  countAllocation(bytes);
  return block;
}

/// Releases a block from allocate() with the same `alignment`; null is ignored.
void release(void* block, std::size_t alignment) noexcept {
  if (block == nullptr) return;
  std::size_t bytes = 0;
  std::memcpy(&bytes, static_cast<char*>(block) - sizeof bytes, sizeof bytes);
  countRelease(bytes);
  void* base = static_cast<char*>(block) - headerFor(alignment);
#ifdef _WIN32
  if (alignment > kFundamental) {
    _aligned_free(base);
    return;
  }
#endif
  std::free(base);
}

/// The standard behaviour of the throwing forms: ask the new-handler for room
/// until the block is had, and throw std::bad_alloc when there is no handler.
void* allocateOrThrow(std::size_t bytes, std::size_t alignment) {
  for (;;) {
    if (void* block = allocate(bytes, alignment)) return block;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

/// The nothrow forms: as the throwing ones, with null in place of the throw.
void* allocateOrNull(std::size_t bytes, std::size_t alignment) noexcept {
  try {
    return allocateOrThrow(bytes, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t toSize(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t bytes) { return allocateOrThrow(bytes, kFundamental); }
void* operator new[](std::size_t bytes) { return allocateOrThrow(bytes, kFundamental); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocateOrNull(bytes, kFundamental);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  return allocateOrNull(bytes, kFundamental);
}
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return allocateOrThrow(bytes, toSize(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return allocateOrThrow(bytes, toSize(alignment));
}
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(bytes, toSize(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocateOrNull(bytes, toSize(alignment));
}

// The header holds the size, so the sized forms need not trust theirs.
void operator delete(void* block) noexcept { release(block, kFundamental); }
void operator delete[](void* block) noexcept { release(block, kFundamental); }
void operator delete(void* block, std::size_t) noexcept { release(block, kFundamental); }
void operator delete[](void* block, std::size_t) noexcept { release(block, kFundamental); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block, kFundamental); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block, kFundamental); }
void operator delete(void* block, std::align_val_t alignment) noexcept {
  release(block, toSize(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  release(block, toSize(alignment));
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
  release(block, toSize(alignment));
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
  release(block, toSize(alignment));
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release(block, toSize(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  release(block, toSize(alignment));
}
