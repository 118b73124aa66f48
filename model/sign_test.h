// The sign test's interval for a median: order statistics of the values
// chosen by the binomial(n, 1/2) distribution of how many fall below the
// true median. Exact for any continuous distribution, symmetric or not;
// ties only widen it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "model/comparison.h"

/// P(B <= k) for B ~ binomial(n, 1/2), k = 0..n, exact but for rounding.
std::vector<double> binomialHalfLowerTail(std::size_t n);

/// The median of `logRatios` (logarithms of ratios, any order) as a ratio,
/// and the sign test's interval for the median at `level` in (0, 1):
/// [x(k), x(n + 1 - k)] of the sorted values, with the largest k whose
/// coverage 1 - 2 P(B <= k - 1) reaches `level`, that coverage as the
/// interval's own level; none when even the outermost values (k = 1, 1 -
/// 2^(1-n)) fall short of it.
std::optional<RatioInterval> signTestInterval(std::vector<double> logRatios, double level);

/// The fewest values for which signTestInterval gives an interval at
/// `level`; 1 or more.
std::size_t minimumSignTestUnits(double level);
