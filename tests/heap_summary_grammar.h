// The grammar of the heap-use summary, written once for every test that reads
// one.
#pragma once

/// The summary block as an ECMAScript regular expression, unanchored. Groups 1
/// to 6 are the blocks and bytes allocated, freed and unfreed, in that order.
inline constexpr const char* kHeapSummaryPattern =
    "Heap use at exit:\n"
    "  allocated +([0-9]+) blocks +([0-9]+) bytes\n"
    "  freed +([0-9]+) blocks +([0-9]+) bytes\n"
    "  unfreed +([0-9]+) blocks +([0-9]+) bytes\n";
