// The period report line:
//   "time: " <ms, three decimals> "ms | sample: " <ticks, width 5>
//   " | events:" <count, width 3> <line end>
#pragma once

#include <cstddef>
#include <cstdint>

#include "report/line_end.h"
#include "report/milliseconds.h"

/// Size of the buffer a report line is built in; every line is shorter.
inline constexpr std::size_t kOutputBufferSize = 256;

/// Sets probeState.drainMilliseconds from drainTicks and counterFrequency and
/// writes the report line to standard output in one write. Errors: 215 when
/// drainTicks * 1000 overflows, 200 for a counter frequency of 0, and the
/// output error of a failed write.
void writeReportLine();
