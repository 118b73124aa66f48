// The order of a sweep's runs: rounds, each running every variant once, the
// order rotating by one from a round to the next so that a drift in the
// machine's load falls on every variant alike.
#pragma once

#include <cstddef>
#include <vector>

/// One planned run.
struct PlannedRun {
  std::size_t round;    ///< from 0
  std::size_t variant;  ///< index into the sweep's variants

  bool operator==(const PlannedRun&) const = default;
};

/// All runs in the order they run: round r runs variants r mod n, r+1 mod
/// n, ... (n = `variants`).
std::vector<PlannedRun> planRuns(std::size_t variants, std::size_t rounds);
