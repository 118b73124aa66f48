#include "model/comparison.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>

#include "model/sign_test.h"

namespace {

/// Above this many pairs the Mann-Whitney distribution is taken as normal:
/// its exact form costs sides × pairs steps.
constexpr std::size_t kExactPairsUpTo = 40'000;

double median(std::vector<double> values) {
  const std::size_t middle = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle), values.end());
  const double upper = values[middle];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

/// P(U <= u) for u = 0.., under the null, of samples of sizes m and n: the
/// coefficients of the Gaussian binomial [m+n choose m], built factor by
/// factor, over their sum.
std::vector<double> exactLowerTail(std::size_t m, std::size_t n) {
  std::vector<double> counts(m * n + 1, 0.0);
  counts[0] = 1;
  for (std::size_t i = 1; i <= m; ++i) {
    // Times (1 - q^(n+i)), then divided by (1 - q^i): [n+i choose i] after.
    for (std::size_t u = counts.size(); u-- > n + i;) counts[u] -= counts[u - (n + i)];
    for (std::size_t u = i; u < counts.size(); ++u) counts[u] += counts[u - i];
  }
  std::partial_sum(counts.begin(), counts.end(), counts.begin());
  const double total = counts.back();
  std::transform(counts.begin(), counts.end(), counts.begin(), [total](double count) { return count / total; });
  return counts;
}

/// The number k >= 1 of differences cut from each end of the sorted m × n
/// differences for an interval at `level`, and the level it reaches; k = 0
/// when no interval reaches it.
std::pair<std::size_t, double> mosesCut(std::size_t m, std::size_t n, double level) {
  const double tail = (1 - level) / 2;
  if (m * n <= kExactPairsUpTo) {
    const std::vector<double> below = exactLowerTail(m, n);
    // Cutting k keeps the true shift inside unless U <= k - 1 or, by
    // symmetry, U >= mn - k + 1.
    std::size_t k = 0;
    while (k < below.size() && below[k] <= tail) ++k;
    return {k, k == 0 ? 0.0 : 1 - 2 * below[k - 1]};
  }
  const double pairs = static_cast<double>(m * n);
  const double spread = std::sqrt(pairs * static_cast<double>(m + n + 1) / 12);
  // The normal quantile of `tail` by bisection on erfc: no table to keep.
  double low = 0;
  double high = 10;
  for (int step = 0; step < 60; ++step) {
    const double z = (low + high) / 2;
    (0.5 * std::erfc(z / std::sqrt(2.0)) > tail ? low : high) = z;
  }
  const double cut = std::floor(pairs / 2 - high * spread - 0.5);
  return {cut < 1 ? 0 : static_cast<std::size_t>(cut), level};
}

std::optional<RatioInterval> mosesInterval(const std::vector<double>& baseline, const std::vector<double>& other,
                                           double level) {
  const auto [cut, reached] = mosesCut(baseline.size(), other.size(), level);
  if (cut == 0) return std::nullopt;
  std::vector<double> logRatios;
  logRatios.reserve(baseline.size() * other.size());
  for (const double base : baseline)
    std::transform(other.begin(), other.end(), std::back_inserter(logRatios),
                   [base](double value) { return std::log(value) - std::log(base); });
  std::sort(logRatios.begin(), logRatios.end());
  return RatioInterval{std::exp(median(logRatios)), std::exp(logRatios[cut - 1]),
                       std::exp(logRatios[logRatios.size() - cut]), reached};
}

std::optional<RatioInterval> bootstrapInterval(const std::vector<double>& baseline, const std::vector<double>& other,
                                               double level, const ComparisonSettings& settings) {
  if (baseline.size() < 2 || other.size() < 2 || settings.resamples < 2) return std::nullopt;
  std::mt19937_64 random(settings.seed);
  auto resampledMedian = [&random](const std::vector<double>& values, std::vector<double>& scratch) {
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    std::generate(scratch.begin(), scratch.end(), [&] { return values[pick(random)]; });
    return median(scratch);
  };
  std::vector<double> baseScratch(baseline.size());
  std::vector<double> otherScratch(other.size());
  std::vector<double> ratios(settings.resamples);
  std::generate(ratios.begin(), ratios.end(), [&] {
    return resampledMedian(other, otherScratch) / resampledMedian(baseline, baseScratch);
  });
  std::sort(ratios.begin(), ratios.end());
  const double tail = (1 - level) / 2;
  const auto at = [&ratios](double fraction) {
    const auto index = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(ratios.size() - 1)));
    return ratios[std::min(index, ratios.size() - 1)];
  };
  const double estimate = median(other) / median(baseline);
  return RatioInterval{estimate, std::min(estimate, at(tail)), std::max(estimate, at(1 - tail)), level};
}

/// Subsets drawn at random above kExactPairs pairs: their 10 000 pieces
/// put a 95 % interval's ends 250 pieces in, at exactly 95 %.
constexpr std::size_t kRandomSubsets = 9999;

/// The means of the subsets of `logs` (every non-empty one, or random ones
/// beyond kExactPairs), sorted.
std::vector<double> subsetMeans(const std::vector<double>& logs, std::uint64_t seed) {
  std::vector<double> means;
  const std::size_t count = logs.size();
  const auto meanOf = [&logs](auto&& chosen) {
    double sum = 0;
    std::size_t members = 0;
    for (std::size_t index = 0; index < logs.size(); ++index)
      if (chosen(index)) {
        sum += logs[index];
        ++members;
      }
    return members == 0 ? std::optional<double>() : std::optional<double>(sum / static_cast<double>(members));
  };
  if (count <= kExactPairs) {
    means.reserve((std::size_t{1} << count) - 1);
    for (std::size_t mask = 1; mask < (std::size_t{1} << count); ++mask)
      means.push_back(*meanOf([mask](std::size_t index) { return ((mask >> index) & 1U) != 0; }));
  } else {
    std::mt19937_64 random(seed);
    means.reserve(kRandomSubsets);
    std::vector<std::uint64_t> chosen((count + 63) / 64);
    while (means.size() < kRandomSubsets) {
      std::generate(chosen.begin(), chosen.end(), std::ref(random));
      const auto member = [&chosen](std::size_t index) { return ((chosen[index / 64] >> (index % 64)) & 1U) != 0; };
      if (const std::optional<double> mean = meanOf(member)) means.push_back(*mean);
    }
  }
  std::sort(means.begin(), means.end());
  return means;
}

/// The geometric mean of `ratios` (> 0) and its subset-means interval at
/// `level`; none when there are too few for it.
std::optional<RatioInterval> pairedInterval(const std::vector<double>& ratios, double level, std::uint64_t seed) {
  if (ratios.empty()) return std::nullopt;
  std::vector<double> logs(ratios.size());
  std::transform(ratios.begin(), ratios.end(), logs.begin(), [](double ratio) { return std::log(ratio); });
  const std::vector<double> means = subsetMeans(logs, seed);
  // B means cut the line into B + 1 pieces of equal chance: k of them
  // beyond each end leave a coverage of 1 - 2k / (B + 1).
  const auto pieces = static_cast<double>(means.size() + 1);
  const auto cut = static_cast<std::size_t>(std::floor((1 - level) * pieces / 2 + 1e-9));
  if (cut == 0) return std::nullopt;
  const double estimate = std::exp(std::accumulate(logs.begin(), logs.end(), 0.0) / static_cast<double>(logs.size()));
  return RatioInterval{estimate, std::min(estimate, std::exp(means[cut - 1])),
                       std::max(estimate, std::exp(means[means.size() - cut])),
                       1 - 2 * static_cast<double>(cut) / pieces};
}

/// The ratios other / baseline of the pairs whose `figure` is above 0 on
/// both sides.
std::vector<double> pairRatios(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other,
                               double UnitFigures::*figure) {
  std::vector<double> ratios;
  for (std::size_t index = 0; index < std::min(baseline.size(), other.size()); ++index) {
    const double ratio = other[index].*figure / baseline[index].*figure;
    if (baseline[index].*figure > 0 && other[index].*figure > 0 && std::isfinite(ratio)) ratios.push_back(ratio);
  }
  return ratios;
}

std::vector<double> positive(const std::vector<UnitFigures>& units, double UnitFigures::*figure) {
  std::vector<double> values;
  for (const UnitFigures& unit : units)
    if (unit.*figure > 0 && std::isfinite(unit.*figure)) values.push_back(unit.*figure);
  return values;
}

}  // namespace

const char* verdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSlower: return "slower";
    case Verdict::kSlowerStraddling: return "slower_straddling";
    case Verdict::kSlowerUnder: return "slower_within_threshold";
    case Verdict::kSame: return "same_within_threshold";
    case Verdict::kInconclusive: return "inconclusive";
    case Verdict::kFasterUnder: return "faster_within_threshold";
    case Verdict::kFasterStraddling: return "faster_straddling";
    case Verdict::kFaster: return "faster";
    case Verdict::kNone: break;
  }
  return "-";
}

double intervalLevel(const ComparisonSettings& settings) {
  return 1 - (1 - settings.level) / static_cast<double>(std::max<std::size_t>(1, settings.family));
}

std::size_t minimumUnits(double intervalLevel) {
  std::size_t units = 2;
  while (mosesCut(units, units, intervalLevel).first == 0) ++units;
  return units;
}

std::optional<RatioInterval> ratioInterval(const std::vector<double>& baseline, const std::vector<double>& other,
                                           double level, const ComparisonSettings& settings) {
  if (baseline.empty() || other.empty()) return std::nullopt;
  return settings.method == IntervalMethod::kRanks ? mosesInterval(baseline, other, level)
                                                   : bootstrapInterval(baseline, other, level, settings);
}

namespace {

/// Ratios this close, relatively, are taken as one: a ratio of two exact
/// figures comes through a logarithm and an exponential a few ulps off, and
/// an exact 2 % must neither pass 1.02 nor fall short of it.
constexpr double kSlack = 8 * std::numeric_limits<double>::epsilon();

/// `value` lies clearly above `bound`, beyond the slack.
bool clearlyAbove(double value, double bound) { return value > bound * (1 + kSlack); }

/// `value` lies clearly below `bound`, beyond the slack.
bool clearlyBelow(double value, double bound) { return value < bound * (1 - kSlack); }

}  // namespace

Verdict verdictOf(const RatioInterval& p50, double thresholdPercent, bool& withinThreshold) {
  // Symmetric on a log scale: 2 % slower is 1.02, 2 % faster is 1 / 1.02.
  const double above = 1 + thresholdPercent / 100;
  const double below = 1 / above;
  withinThreshold = !clearlyBelow(p50.lower, below) && !clearlyAbove(p50.upper, above);
  if (clearlyAbove(p50.lower, 1)) {
    if (clearlyAbove(p50.lower, above)) return Verdict::kSlower;
    return clearlyAbove(p50.upper, above) ? Verdict::kSlowerStraddling : Verdict::kSlowerUnder;
  }
  if (clearlyBelow(p50.upper, 1)) {
    if (clearlyBelow(p50.upper, below)) return Verdict::kFaster;
    return clearlyBelow(p50.lower, below) ? Verdict::kFasterStraddling : Verdict::kFasterUnder;
  }
  return withinThreshold ? Verdict::kSame : Verdict::kInconclusive;
}

std::optional<std::size_t> resolvingUnits(const RatioInterval& p50, std::size_t units, double thresholdPercent) {
  const double target = std::log1p(thresholdPercent / 100);
  const double width = std::log(p50.upper) - std::log(p50.lower);
  if (!(target > 0) || !std::isfinite(width) || units == 0) return std::nullopt;
  // Shaved by a hair so that an exact product, a few ulps off, is not
  // rounded up to one more.
  const double needed = std::ceil(static_cast<double>(units) * (width / target) * (width / target) * (1 - 1e-12));
  // An estimate past any sweep a user would run says only "far more".
  if (!(needed < 1e9)) return std::nullopt;
  return std::max(units + 1, static_cast<std::size_t>(needed));
}

namespace {

/// The comparison of `baselineUnits` and `otherUnits` units whose ratios'
/// intervals are `p50` and `p99`, its verdict from the p50's, which left out
/// `baselineLeftOut` and `otherLeftOut` of them.
UnitComparison comparisonOf(std::size_t baselineUnits, std::size_t otherUnits, std::size_t baselineLeftOut,
                            std::size_t otherLeftOut, std::optional<RatioInterval> p50,
                            std::optional<RatioInterval> p99, double thresholdPercent) {
  UnitComparison comparison;
  comparison.baselineUnits = baselineUnits;
  comparison.otherUnits = otherUnits;
  comparison.baselineLeftOut = baselineLeftOut;
  comparison.otherLeftOut = otherLeftOut;
  comparison.p50 = p50;
  comparison.p99 = p99;
  if (!comparison.p50) return comparison;
  comparison.verdict = verdictOf(*comparison.p50, thresholdPercent, comparison.withinThreshold);
  if (comparison.verdict == Verdict::kInconclusive)
    comparison.unitsToResolve = resolvingUnits(
        *comparison.p50, std::min(baselineUnits - baselineLeftOut, otherUnits - otherLeftOut), thresholdPercent);
  return comparison;
}

}  // namespace

UnitComparison compareUnits(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other,
                            const ComparisonSettings& settings) {
  const double level = intervalLevel(settings);
  const std::vector<double> baseP50 = positive(baseline, &UnitFigures::p50);
  const std::vector<double> otherP50 = positive(other, &UnitFigures::p50);
  return comparisonOf(baseline.size(), other.size(), baseline.size() - baseP50.size(), other.size() - otherP50.size(),
                      ratioInterval(baseP50, otherP50, level, settings),
                      ratioInterval(positive(baseline, &UnitFigures::p99), positive(other, &UnitFigures::p99), level,
                                    settings),
                      settings.thresholdPercent);
}

std::size_t minimumPairs(double intervalLevel) {
  std::size_t pairs = 1;
  while (std::floor((1 - intervalLevel) * std::ldexp(1.0, static_cast<int>(pairs)) / 2 + 1e-9) < 1) ++pairs;
  return pairs;
}

UnitComparison comparePairs(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other,
                            const ComparisonSettings& settings) {
  const double level = intervalLevel(settings);
  const std::vector<double> p50Ratios = pairRatios(baseline, other, &UnitFigures::p50);
  const std::size_t pairs = std::min(baseline.size(), other.size());
  return comparisonOf(baseline.size(), other.size(), pairs - p50Ratios.size(), pairs - p50Ratios.size(),
                      pairedInterval(p50Ratios, level, settings.seed),
                      pairedInterval(pairRatios(baseline, other, &UnitFigures::p99), level, settings.seed),
                      settings.thresholdPercent);
}

UnitComparison compareMedianRatios(const std::vector<double>& p50Ratios, const std::vector<double>& p99Ratios,
                                   const ComparisonSettings& settings) {
  const double level = intervalLevel(settings);
  const auto logsOf = [](const std::vector<double>& ratios) {
    std::vector<double> logs(ratios.size());
    std::transform(ratios.begin(), ratios.end(), logs.begin(), [](double ratio) { return std::log(ratio); });
    return logs;
  };
  return comparisonOf(p50Ratios.size(), p50Ratios.size(), 0, 0, signTestInterval(logsOf(p50Ratios), level),
                      signTestInterval(logsOf(p99Ratios), level), settings.thresholdPercent);
}
