/*
 * Estimates how small a change a sweep could have found, working on logarithms so that a shift
 * stands for a ratio. sweepPower checks that each side has enough runs with a p50 above 0, pools
 * the sides' spreads into one deviation and feeds it to two inverse formulas: detectableLogShift
 * turns runs into a shift, runsForLogShift a shift into runs. Both scale by zSum, which rests on
 * normalQuantile.
 */
#include "model/power.h"

#include <algorithm>
#include <cmath>

namespace {

/// The MAD of a normal distribution is its deviation over this.
constexpr double kMadToDeviation = 1.482602218505602;

/// Estimates past this many runs are no estimate a sweep can act on.
constexpr double kMostRuns = 1e9;

/// The median of `values`, not empty; reorders them.
double medianOf(std::vector<double>& values) {
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  // Everything before `middle` is now no larger than `upper`, so the largest there is the other
  // middle value: 4, 1, 3, 2 gives 3 and 2, so 2.5.
  return (*std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle)) + upper) / 2;
}

/// The logarithms of the p50s above 0 of `runs`.
std::vector<double> logP50s(const std::vector<UnitFigures>& runs) {
  std::vector<double> logs;
  for (const UnitFigures& run : runs)
    if (run.p50 > 0) logs.push_back(std::log(run.p50));
  return logs;
}

/// z(1 - (1 - level) / 2) + z(power): the standard errors a shift must span.
double zSum(double intervalLevel, double power) {
  return normalQuantile(1 - (1 - intervalLevel) / 2) + normalQuantile(power);
}

}  // namespace

double normalQuantile(double probability) {
  // Bisection on erfc: the lower tail at z is erfc(-z / sqrt 2) / 2.
  double low = -40;
  double high = 40;
  // A hundred halvings shrink the bracket of 80 to about 6e-29.
  for (int step = 0; step < 100; ++step) {
    const double z = (low + high) / 2;
    (0.5 * std::erfc(-z / std::sqrt(2.0)) < probability ? low : high) = z;
  }
  return (low + high) / 2;
}

std::optional<double> logSpread(const std::vector<UnitFigures>& runs) {
  std::vector<double> logs = logP50s(runs);
  if (logs.size() < 2) return std::nullopt;
  std::vector<double> copy = logs;
  const double centre = medianOf(copy);
  std::transform(logs.begin(), logs.end(), logs.begin(), [centre](double value) { return std::fabs(value - centre); });
  // Logs 1, 2, 4 have centre 2 and distances 1, 0, 2, whose median 1 gives 1.4826. The result is 0
  // once more than half the p50s are equal.
  return kMadToDeviation * medianOf(logs);
}

std::optional<double> pooledLogSpread(const std::vector<std::vector<UnitFigures>>& sides) {
  double squares = 0;
  double weights = 0;
  for (const std::vector<UnitFigures>& side : sides) {
    const std::optional<double> spread = logSpread(side);
    if (!spread) continue;
    // At least 1, since logSpread found 2 logs. Spreads 0.1 over 3 runs and 0.2 over 5 pool to
    // sqrt((2 × 0.01 + 4 × 0.04) / 6) = 0.173.
    const double weight = static_cast<double>(logP50s(side).size() - 1);
    squares += weight * *spread * *spread;
    weights += weight;
  }
  if (weights == 0) return std::nullopt;
  return std::sqrt(squares / weights);
}

double detectableLogShift(double logSpread, std::size_t runsPerSide, double intervalLevel, double power) {
  return zSum(intervalLevel, power) * logSpread * std::sqrt(2.0 / static_cast<double>(runsPerSide));
}

std::optional<std::size_t> runsForLogShift(double logSpread, double logShift, double intervalLevel, double power) {
  const double ratio = zSum(intervalLevel, power) * logSpread / logShift;
  const double runs = std::ceil(2 * ratio * ratio);
  // Negated so that NaN fails too, as does the infinity of a shift of 0; the cast below sees only
  // values that fit.
  if (!(runs <= kMostRuns)) return std::nullopt;
  return std::max<std::size_t>(2, static_cast<std::size_t>(runs));
}

std::optional<SweepPower> sweepPower(const std::vector<std::vector<UnitFigures>>& sides, double intervalLevel,
                                     double thresholdPercent, std::size_t minimumRuns) {
  if (sides.size() < 2) return std::nullopt;
  std::size_t fewest = logP50s(sides.front()).size();
  for (const std::vector<UnitFigures>& side : sides) fewest = std::min(fewest, logP50s(side).size());
  if (fewest < std::max<std::size_t>(2, minimumRuns)) return std::nullopt;
  const std::optional<double> spread = pooledLogSpread(sides);
  // A spread of 0 would claim that any change is detectable.
  if (!spread || !(*spread > 0)) return std::nullopt;
  SweepPower power;
  power.runsPerSide = fewest;
  power.spreadPercent = 100 * std::expm1(*spread);
  power.detectablePercent = 100 * std::expm1(detectableLogShift(*spread, fewest, intervalLevel, kPowerTarget));
  // A threshold of 0 is a shift of 0, which no number of runs reaches.
  if (thresholdPercent > 0)
    power.roundsForThreshold =
        runsForLogShift(*spread, std::log1p(thresholdPercent / 100), intervalLevel, kPowerTarget);
  return power;
}
