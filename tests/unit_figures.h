// Runs of a comparison described by their p50s alone, shared by the tests of
// the comparison and of the sweep's run states.
#pragma once

#include <algorithm>
#include <vector>

#include "model/comparison.h"

/// One unit per p50, each with a p99 of 1.5 times its p50: the tests that use
/// these look at the p50s, and the fixed tail keeps the p99 side sane.
inline std::vector<UnitFigures> unitsWithP50s(const std::vector<double>& p50s) {
  std::vector<UnitFigures> figures(p50s.size());
  std::transform(p50s.begin(), p50s.end(), figures.begin(), [](double p50) { return UnitFigures{p50, p50 * 1.5}; });
  return figures;
}
