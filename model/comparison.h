// The comparison of two sides, each a set of independent units: the runs
// of a variant, or the blocks of consecutive lines of one capture. Lines
// are not the unit: the lines of one run share that run's conditions (its
// core, the CPU's frequency state, where its code was placed), so they are
// not independent samples of the program.
//
// Each unit is summed up by its own p50 and p99. A ratio's interval comes
// from the units' figures alone, so that it covers the variation from unit
// to unit; a verdict comes from that interval and a noise threshold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// One unit's figures, in ms (any positive unit of time, the same on both
/// sides).
struct UnitFigures {
  double p50 = 0;
  double p99 = 0;
};

/// How an interval is taken.
enum class IntervalMethod {
  /// Distribution-free: the Hodges-Lehmann ratio (the median of every
  /// other/baseline ratio of one unit on each side) and the Moses interval,
  /// order statistics of those ratios chosen by the exact Mann-Whitney
  /// distribution. Exact under the shift model whatever the units'
  /// distribution, run-level states included.
  kRanks,
  /// Percentile bootstrap of the ratio of the units' medians, units
  /// resampled with replacement within each side. Kept for the calibration,
  /// which shows it too narrow at the numbers of runs a sweep makes.
  kBootstrap,
};

/// The noise threshold (%) of every verdict the user does not set one for.
inline constexpr double kDefaultThresholdPercent = 2;

struct ComparisonSettings {
  double thresholdPercent = kDefaultThresholdPercent;  ///< a difference under this is noise; >= 0
  double level = 0.95;            ///< the confidence of the whole family, in (0, 1)
  /// Comparisons made with one baseline at once. Each interval is taken at
  /// 1 - (1 - level) / family (Bonferroni), so that the family's verdicts
  /// together err at most at 1 - level.
  std::size_t family = 1;
  IntervalMethod method = IntervalMethod::kRanks;
  std::size_t resamples = 4000;   ///< kBootstrap only
  std::uint64_t seed = 1;         ///< kBootstrap, and comparePairs beyond kExactPairs: the same units give the same interval
  /// Fleets: each machine of one side matched by name with the same machine
  /// of the other, and compared pair by pair (comparePairs).
  bool paired = false;
};

/// A ratio other / baseline and its interval, lower <= estimate <= upper.
struct RatioInterval {
  double estimate = 1;
  double lower = 1;
  double upper = 1;
  double level = 0;  ///< the interval's own confidence, after the family's correction and the ranks' discreteness
};

/// What the p50 interval [lower, upper] says at a threshold T, with the
/// bounds 1 + T and its mirror 1 / (1 + T); each end is compared with a
/// bound within a few ulps, so an exact T % is within T %.
enum class Verdict {
  kNone,              ///< nothing to compare: a side without units, or too few of them
  kSlower,            ///< lower above 1 + T: slower by more than T
  kSlowerStraddling,  ///< lower above 1, upper beyond 1 + T: slower, by maybe more than T, maybe less
  kSlowerUnder,       ///< the interval within (1, 1 + T]: slower by under T
  kSame,              ///< holds 1, within [1 / (1 + T), 1 + T]: any difference is under T
  kInconclusive,      ///< holds 1 and reaches beyond a bound: more units would tell
  kFasterUnder,       ///< the interval within [1 / (1 + T), 1): faster by under T
  kFasterStraddling,  ///< upper below 1, lower beyond 1 / (1 + T)
  kFaster,            ///< upper below 1 / (1 + T): faster by more than T
};

/// The verdict's stable machine name: "slower", "slower_straddling",
/// "slower_within_threshold", "same_within_threshold", "inconclusive",
/// "faster_within_threshold", "faster_straddling", "faster", or "-".
const char* verdictName(Verdict verdict);

struct UnitComparison {
  std::size_t baselineUnits = 0;
  std::size_t otherUnits = 0;
  std::optional<RatioInterval> p50;  ///< none when a side has too few units
  std::optional<RatioInterval> p99;
  Verdict verdict = Verdict::kNone;
  /// The whole p50 interval lies within the threshold: any difference is
  /// smaller than it (not just unknown).
  bool withinThreshold = false;
  /// Units left out of the p50 ratio because their p50 is not above 0: a
  /// drain shorter than the clock's tick in most lines. comparePairs leaves
  /// out whole pairs, and counts each on both sides.
  std::size_t baselineLeftOut = 0;
  std::size_t otherLeftOut = 0;
  /// kInconclusive: the units each side would need for the p50 interval to
  /// narrow to the threshold's width, as the interval's width on a log scale
  /// shrinks as 1 / sqrt(units); none for other verdicts, a threshold of 0,
  /// or an estimate past 10^9.
  std::optional<std::size_t> unitsToResolve;
};

/// The fewest units of each side (equal numbers) for which kRanks gives an
/// interval at `intervalLevel`; 2 or more.
std::size_t minimumUnits(double intervalLevel);

/// The level of each interval of a family: 1 - (1 - level) / family.
double intervalLevel(const ComparisonSettings& settings);

/// Compares `other` with `baseline`. Units whose p50 is not above 0 are
/// left out of the p50 ratio, those whose p99 is not, out of the p99's.
UnitComparison compareUnits(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other,
                            const ComparisonSettings& settings);

/// The fewest pairs for which comparePairs gives an interval at
/// `intervalLevel`; 1 or more.
std::size_t minimumPairs(double intervalLevel);

/// Compares `other` with `baseline` pair by pair: baseline[i] and other[i]
/// are one machine's. The ratio is the geometric mean of the machines'
/// ratios; its interval, at `intervalLevel(settings)`, is that of the mean
/// of their logarithms by Hartigan's subset means (exact for any
/// distribution symmetric about its centre: the 2^n - 1 means of the
/// non-empty subsets of n log ratios cut the line into 2^n equally likely
/// pieces; above kExactPairs pairs, 9 999 subsets drawn at random, seeded by
/// `settings.seed`). Pairs whose figure is not above 0 on both sides are
/// left out of that figure's ratio.
UnitComparison comparePairs(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other,
                            const ComparisonSettings& settings);

/// Compares by ratios of matched units (two runs made at once, as a sweep's
/// duets): the ratio is the median of `p50Ratios` (each > 0), its interval
/// the sign test's at `intervalLevel(settings)`, and the p99's likewise of
/// `p99Ratios`; each side counts one unit per ratio.
UnitComparison compareMedianRatios(const std::vector<double>& p50Ratios, const std::vector<double>& p99Ratios,
                                   const ComparisonSettings& settings);

/// Pairs up to this many are compared through every subset.
inline constexpr std::size_t kExactPairs = 16;

/// The verdict that `p50` gives at `thresholdPercent` (>= 0); `withinThreshold`
/// set when the whole interval lies inside [1 / (1 + T), 1 + T].
Verdict verdictOf(const RatioInterval& p50, double thresholdPercent, bool& withinThreshold);

/// The units each side needs, from `units` now, for an interval as wide as
/// `p50` on a log scale to narrow to log(1 + T): units × (width / log(1 +
/// T))², above `units`; none for a threshold of 0.
std::optional<std::size_t> resolvingUnits(const RatioInterval& p50, std::size_t units, double thresholdPercent);

/// The interval of the ratio other / baseline of positive values, by
/// `method` at `level`; none when either side is too small for it.
std::optional<RatioInterval> ratioInterval(const std::vector<double>& baseline, const std::vector<double>& other,
                                           double level, const ComparisonSettings& settings);
