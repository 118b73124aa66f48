// Heap-use tracing: counts of the blocks SDL allocates (through its memory
// functions) and of the program's own operator new and delete, and the
// summary of them written to standard error when the program ends.
//
// Only allocation and release touch the counters, so a pass that allocates
// nothing pays nothing. Built without tracing (POLLMETER_HEAP_SUMMARY 0), the
// operations below are empty and the summary is never written.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef POLLMETER_HEAP_SUMMARY
#define POLLMETER_HEAP_SUMMARY 1
#endif

/// A consistent reading of the counters: freed never exceeds allocated.
struct HeapUse {
  std::uint64_t allocatedBlocks = 0;
  std::uint64_t allocatedBytes = 0;  ///< bytes asked for, without any bookkeeping
  std::uint64_t freedBlocks = 0;
  std::uint64_t freedBytes = 0;
};

#if POLLMETER_HEAP_SUMMARY

/// Room that formatHeapSummary may use; every summary is shorter.
inline constexpr std::size_t kHeapSummaryRoom = 256;

/// Writes the summary of `use` at `out`, line ends included, and returns its
/// end, at most kHeapSummaryRoom bytes on. Numbers are right-aligned and grow
/// their field rather than being cut.
char* formatHeapSummary(char* out, const HeapUse& use);

/// Counts one block of `bytes` allocated; safe from any thread.
void countAllocation(std::size_t bytes);
/// Counts one block of `bytes` freed; safe from any thread.
void countRelease(std::size_t bytes);
/// The counters as they stand; safe from any thread.
HeapUse readHeapUse();

/// Routes SDL's allocations through counting wrappers of SDL's own memory
/// functions. Call before SDL allocates anything, that is before SDL_Init.
void countSdlHeapUse();
/// Writes the summary of the counters to standard error, the first time it
/// is called in the process; later calls write nothing.
void writeHeapSummary();

#else

inline void countSdlHeapUse() {}
inline void writeHeapSummary() {}

#endif
