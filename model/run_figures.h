// The figures a run gives once, beside its drain's: the time to its first
// line and the CPU time it used. Each run is one unit, and a variant's runs
// are compared with the baseline's as their drains' p50s are.
#pragma once

#include <optional>
#include <vector>

#include "model/comparison.h"

/// `other`'s values compared with `baseline`'s, one value per unit (any
/// positive figure, the same unit on both sides): the ratio other / baseline
/// with its interval and verdict as compareUnits gives a p50's, at the
/// family's level of `settings`; no p99.
UnitComparison compareValues(const std::vector<double>& baseline, const std::vector<double>& other,
                             const ComparisonSettings& settings);

/// The median of `values`; none when there are none.
std::optional<double> medianOf(std::vector<double> values);
