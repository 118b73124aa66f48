// The milliseconds of a report line: how a drain's ticks become the value
// that is printed, and how that value is written. Free of SDL and of the
// probe's state, so that readers of the lines share it byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

/// Room that formatMilliseconds may use: sign, 39 integer digits, point, three decimals.
inline constexpr std::size_t kMillisecondsRoom = 48;

/// The single-precision milliseconds of a drain: ticksTimesThousand (the
/// drain's ticks * 1000, already checked for overflow) divided in double
/// precision by the counter frequency in Hz (not 0), then rounded to float.
inline float millisecondsOf(std::int64_t ticksTimesThousand, std::int64_t frequency) {
  return static_cast<float>(static_cast<double>(ticksTimesThousand) / static_cast<double>(frequency));
}

/// Writes `milliseconds` at `out` with exactly three decimals: its exact value
/// cut to ten significant digits (ties to even), then rounded at the third
/// decimal (ties away from zero). Returns the end of what was written, at most
/// kMillisecondsRoom bytes on; writes "inf", "-inf" or "nan" for those values.
char* formatMilliseconds(char* out, float milliseconds);
