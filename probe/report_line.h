// The period report line:
//   "time: " <ms, three decimals> "ms | sample: " <ticks, width 5>
//   " | events:" <count, width 3> <line end>
#pragma once

#include <cstddef>
#include <cstdint>

/// The platform's line end, written after every report line.
#ifdef _WIN32
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kLineEnd[] = "\n";
#endif

/// Size of the buffer a report line is built in; every line is shorter.
inline constexpr std::size_t kOutputBufferSize = 256;
/// Room that formatMilliseconds may use: sign, 39 integer digits, point, three decimals.
inline constexpr std::size_t kMillisecondsRoom = 48;

/// Sets probeState.drainMilliseconds from drainTicks and counterFrequency and
/// writes the report line to standard output in one write. Errors: 215 when
/// drainTicks * 1000 overflows, 200 for a counter frequency of 0, and the
/// output error of a failed write.
void writeReportLine();

/// Writes `milliseconds` at `out` with exactly three decimals: its exact value
/// cut to ten significant digits (ties to even), then rounded at the third
/// decimal (ties away from zero). Returns the end of what was written, at most
/// kMillisecondsRoom bytes on; writes "inf", "-inf" or "nan" for those values.
char* formatMilliseconds(char* out, float milliseconds);
