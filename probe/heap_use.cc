#include "probe/heap_use.h"

#include "probe/sdl.h"
#include "probe/standard_output.h"
#include "report/append_text.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// Relaxed increments for allocations; release increments for releases, read
// with acquire before the allocation counters, so that a reading never sees a
// block freed without also seeing it allocated. On x86 all of them are the
// same locked add.
std::atomic<std::uint64_t> allocatedBlocks{0};
std::atomic<std::uint64_t> allocatedBytes{0};
std::atomic<std::uint64_t> freedBlocks{0};
std::atomic<std::uint64_t> freedBytes{0};
std::atomic<bool> summaryWritten{false};

// SDL's own memory functions, taken once, before the counting wrappers
// replace them.
SDL_malloc_func sdlMalloc = nullptr;
SDL_calloc_func sdlCalloc = nullptr;
SDL_realloc_func sdlRealloc = nullptr;
SDL_free_func sdlFree = nullptr;

// SDL's free is not told the size, so each block SDL gets carries its size in
// a header in front of it. The header is as large as the strictest
// fundamental alignment, which keeps the block behind it aligned as malloc's
// own blocks are.
constexpr std::size_t kSdlHeader = alignof(std::max_align_t);
static_assert(kSdlHeader >= sizeof(std::size_t));

/// The block behind a fresh header at `base` that records `bytes`, counted.
void* openBlock(void* base, std::size_t bytes) {
  std::memcpy(base, &bytes, sizeof bytes);
  countAllocation(bytes);
  return static_cast<char*>(base) + kSdlHeader;
}

/// The header in front of `block`; its recorded size in `bytes`.
void* headerOf(void* block, std::size_t& bytes) {
  char* base = static_cast<char*>(block) - kSdlHeader;
  std::memcpy(&bytes, base, sizeof bytes);
  return base;
}

void* SDLCALL countedMalloc(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::size_t>::max() - kSdlHeader) return nullptr;
  void* base = sdlMalloc(kSdlHeader + bytes);
  return base == nullptr ? nullptr : openBlock(base, bytes);
}

void* SDLCALL countedCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  const std::size_t bytes = count * size;
  if (bytes > std::numeric_limits<std::size_t>::max() - kSdlHeader) return nullptr;
  void* base = sdlCalloc(1, kSdlHeader + bytes);
  return base == nullptr ? nullptr : openBlock(base, bytes);
}

// A resized block counts as the old one freed and a new one allocated, so
// that allocated = freed + unfreed holds for blocks as well as bytes.
void* SDLCALL countedRealloc(void* block, std::size_t bytes) {
  if (block == nullptr) return countedMalloc(bytes);
  if (bytes > std::numeric_limits<std::size_t>::max() - kSdlHeader) return nullptr;
  std::size_t oldBytes = 0;
  void* oldBase = headerOf(block, oldBytes);
  void* base = sdlRealloc(oldBase, kSdlHeader + bytes);
  if (base == nullptr) return nullptr;  // the old block stays, and stays counted
  countRelease(oldBytes);
  return openBlock(base, bytes);
}

void SDLCALL countedFree(void* block) {
  if (block == nullptr) return;
  std::size_t bytes = 0;
  void* base = headerOf(block, bytes);
  countRelease(bytes);
  sdlFree(base);
}

/// `value` right-aligned with spaces in a field of `width`, with at least one
/// space in front, so that a number too long for its field grows it and still
/// stands apart from the word before it.
char* appendCount(char* out, std::uint64_t value, std::size_t width) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  const std::size_t spaces = length < width ? width - length : 1;
  std::memset(out, ' ', spaces);
  return appendText(out + spaces, {digits, length});
}

/// One line: the label left-aligned in 9, blocks in 8, bytes in 11.
char* appendLine(char* out, std::string_view label, std::uint64_t blocks, std::uint64_t bytes) {
  out = appendText(out, "  ");
  out = appendText(out, label);
  std::memset(out, ' ', 9 - label.size());
  out = appendCount(out + (9 - label.size()), blocks, 8);
  out = appendText(out, " blocks");
  out = appendCount(out, bytes, 11);
  return appendText(out, " bytes\n");
}

// Three lines of two 20-digit numbers at most, with their text.
static_assert(18 + 3 * (2 + 9 + 21 + 7 + 21 + 7) < kHeapSummaryRoom);

}  // namespace

void countAllocation(std::size_t bytes) {
  allocatedBlocks.fetch_add(1, std::memory_order_relaxed);
  allocatedBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void countRelease(std::size_t bytes) {
  freedBytes.fetch_add(bytes, std::memory_order_release);
  freedBlocks.fetch_add(1, std::memory_order_release);
}

HeapUse readHeapUse() {
  HeapUse use;
  use.freedBlocks = freedBlocks.load(std::memory_order_acquire);
  use.freedBytes = freedBytes.load(std::memory_order_acquire);
  use.allocatedBlocks = allocatedBlocks.load(std::memory_order_relaxed);
  use.allocatedBytes = allocatedBytes.load(std::memory_order_relaxed);
  return use;
}

char* formatHeapSummary(char* out, const HeapUse& use) {
  out = appendText(out, "Heap use at exit:\n");
  out = appendLine(out, "allocated", use.allocatedBlocks, use.allocatedBytes);
  out = appendLine(out, "freed", use.freedBlocks, use.freedBytes);
  return appendLine(out, "unfreed", use.allocatedBlocks - use.freedBlocks,
                    use.allocatedBytes - use.freedBytes);
}

void countSdlHeapUse() {
  if (sdlMalloc == nullptr) {
    // Before SDL_SetMemoryFunctions has run, the current functions are SDL's
    // own; SDL_GetOriginalMemoryFunctions only came with SDL 2.24 (SDL 3
    // has it too).
#if SDL_VERSION_ATLEAST(2, 24, 0)
    SDL_GetOriginalMemoryFunctions(&sdlMalloc, &sdlCalloc, &sdlRealloc, &sdlFree);
#else
    SDL_GetMemoryFunctions(&sdlMalloc, &sdlCalloc, &sdlRealloc, &sdlFree);
#endif
  }
  SDL_SetMemoryFunctions(countedMalloc, countedCalloc, countedRealloc, countedFree);
}

void writeHeapSummary() {
  if (summaryWritten.exchange(true)) return;
  // Static, and the counters read before anything is written: the summary
  // itself allocates nothing and cannot change what it reports.
  static char summary[kHeapSummaryRoom];
  const char* end = formatHeapSummary(summary, readHeapUse());
  writeStandardError({summary, static_cast<std::size_t>(end - summary)});
}
