// Whether a variant's rounds agree with each other: when they differ more
// than chance allows, the machine's noise is as large as the effects that
// the sweep compares.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "summary/report.h"

/// A variant's rounds tested against each other.
struct Consistency {
  /// The smallest two-sided Mann-Whitney p-value of any two rounds, times
  /// the number of pairs (Bonferroni), at most 1; none with fewer than two
  /// rounds that have lines.
  std::optional<double> pValue;
  bool unstable = false;  ///< pValue < kUnstableBelow
};

/// Rounds that differ at p below this are unstable.
inline constexpr double kUnstableBelow = 0.01;

/// Tests every pair of `rounds` (each a run's report).
Consistency checkConsistency(const std::vector<CaptureReport>& rounds);
