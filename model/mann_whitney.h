// The two-sided Mann-Whitney U test on drain times given as weighted values.
#pragma once

#include <cstdint>
#include <vector>

/// A value (ms) and how often it occurs; a histogram's bucket.
struct WeightedValue {
  double value;
  std::uint64_t count;
};

/// The two-sided p-value of the Mann-Whitney U test of `a` against `b` (each
/// sorted by value, counts > 0): normal approximation with tie correction
/// and continuity correction. 1 when either side is empty or all values tie.
double mannWhitneyPValue(const std::vector<WeightedValue>& a, const std::vector<WeightedValue>& b);
