// What a comparison of runs could have found: from the runs' own spread,
// the smallest change its intervals find most of the time, and the runs a
// change the size of the noise threshold would need. A normal approximation
// for the shift of the mean log p50 between two sides of n runs each.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "model/comparison.h"

/// The power every figure of SweepPower is taken at: a change found 4 times in 5.
inline constexpr double kPowerTarget = 0.8;

/// What a set of sides of runs could have found.
struct SweepPower {
  std::size_t runsPerSide = 0;   ///< the fewest runs with a p50 above 0 on any side; 2 or more
  double spreadPercent = 0;      ///< the runs' spread, 100 (e^s - 1), s the pooled deviation of the log p50s; > 0
  double detectablePercent = 0;  ///< the smallest change found at `power`, %, > 0
  double power = kPowerTarget;   ///< in (0, 1)
  /// The runs of each side that a change of the threshold would need at
  /// `power`; none for a threshold of 0 or an estimate past 10^9.
  std::optional<std::size_t> roundsForThreshold;
};

/// The standard normal quantile of `probability`, in (0, 1).
double normalQuantile(double probability);

/// One side's spread on a log scale: the median absolute deviation of the
/// natural logarithms of its runs' p50s, times 1.4826 so that it estimates a
/// normal standard deviation; runs whose p50 is not above 0 left out; none
/// under 2 runs.
std::optional<double> logSpread(const std::vector<UnitFigures>& runs);

/// The spreads of `sides` pooled as variances weighted by each side's runs
/// less one; sides under 2 runs left out; none when no side has 2.
std::optional<double> pooledLogSpread(const std::vector<std::vector<UnitFigures>>& sides);

/// The smallest shift of log p50 (natural log, > 0) that an interval at
/// `intervalLevel` in (0, 1) over `runsPerSide` (>= 1) runs a side excludes 1
/// for with probability `power` in (0, 1), runs spread by `logSpread` (>= 0):
/// (z(1 - (1 - level) / 2) + z(power)) × spread × sqrt(2 / runs).
double detectableLogShift(double logSpread, std::size_t runsPerSide, double intervalLevel, double power);

/// The runs a side that detectableLogShift needs to reach `logShift` (> 0),
/// rounded up, at least 2; none past 10^9.
std::optional<std::size_t> runsForLogShift(double logSpread, double logShift, double intervalLevel, double power);

/// What `sides` (the baseline first) could have found at `intervalLevel`
/// and kPowerTarget, and the runs a change of `thresholdPercent` (>= 0)
/// would need; none when fewer than 2 sides, a side with fewer than
/// `minimumRuns` runs with a p50 above 0, or no spread.
std::optional<SweepPower> sweepPower(const std::vector<std::vector<UnitFigures>>& sides, double intervalLevel,
                                     double thresholdPercent, std::size_t minimumRuns);
