// Whether a variant's rounds agree with each other: when they differ more
// than chance allows, the machine's noise is as large as the effects that
// the sweep compares.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "model/comparison.h"
#include "model/report.h"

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

/// Whether a variant's runs fall into two clearly separate groups by their
/// p50: the machine has states that last a whole run.
struct RunStates {
  bool separate = false;
  std::size_t lower = 0;   ///< runs in the faster group
  std::size_t upper = 0;   ///< runs in the slower group
  double lowerP50 = 0;     ///< the groups' median p50s, ms
  double upperP50 = 0;
};

/// The gap between two groups of runs must be at least this (a ratio of
/// p50s), and wider than twice the spread within either group.
inline constexpr double kSeparateStatesGap = 1.05;

/// Splits `runs` at the widest gap between their sorted p50s; separate when
/// there are 3 runs or more and that gap is clearly wider than either side.
RunStates runStatesOf(const std::vector<UnitFigures>& runs);
