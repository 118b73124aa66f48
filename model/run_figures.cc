/*
 * Lets figures that a run gives once go through the same per-unit comparison as drains, by
 * wrapping each value as one unit's figures.
 */
#include "model/run_figures.h"

#include <algorithm>
#include <iterator>

UnitComparison compareValues(const std::vector<double>& baseline, const std::vector<double>& other,
                             const ComparisonSettings& settings) {
  const auto units = [](const std::vector<double>& values) {
    std::vector<UnitFigures> figures;
    std::transform(values.begin(), values.end(), std::back_inserter(figures),
                   [](double value) { return UnitFigures{value, value}; });
    return figures;
  };
  UnitComparison comparison = compareUnits(units(baseline), units(other), settings);
  // The one figure is the p50's; a p99 of it would only repeat it.
  comparison.p99.reset();
  return comparison;
}

// Sorts its own copy, so the caller's order stays.
std::optional<double> medianOf(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  // The upper middle when the count is even: 4, 1, 3, 2 sorts to 1, 2, 3, 4, middle is 2, and the
  // result (2 + 3) / 2 = 2.5.
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
