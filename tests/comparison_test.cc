// Environment: none.
#include "model/comparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "model/report.h"
#include "model/run_figures.h"
#include "tests/unit_figures.h"

namespace {

/// The verdict of [lower, upper] at `threshold` %, and whether it lies
/// within the threshold.
std::pair<Verdict, bool> verdictAt(double lower, double upper, double threshold = 2.0) {
  bool within = false;
  const Verdict verdict = verdictOf({std::sqrt(lower * upper), lower, upper, 0.95}, threshold, within);
  return {verdict, within};
}

/// The mirror of a slower verdict: [lower, upper] as 1 / [upper, lower].
Verdict mirrored(Verdict verdict) {
  switch (verdict) {
    case Verdict::kSlower: return Verdict::kFaster;
    case Verdict::kSlowerStraddling: return Verdict::kFasterStraddling;
    case Verdict::kSlowerUnder: return Verdict::kFasterUnder;
    case Verdict::kFasterUnder: return Verdict::kSlowerUnder;
    case Verdict::kFasterStraddling: return Verdict::kSlowerStraddling;
    case Verdict::kFaster: return Verdict::kSlower;
    default: return verdict;
  }
}

TEST(VerdictTest, EachIntervalSaysWhatItExcludesAndItsMirrorTheSame) {
  // 1.02 as a ratio of two exact figures comes out an ulp or two off it.
  const double justAbove = std::nextafter(std::nextafter(1.02, 2.0), 2.0);
  const double justBelow = std::nextafter(std::nextafter(1.02, 0.0), 0.0);
  const struct {
    double lower, upper;
    Verdict verdict;
    bool within;
  } cases[] = {
      {1.03, 1.10, Verdict::kSlower, false},
      {1.0201, 1.03, Verdict::kSlower, false},
      {1.006, 1.025, Verdict::kSlowerStraddling, false},
      {1.019, 1.10, Verdict::kSlowerStraddling, false},
      {1.02, 1.10, Verdict::kSlowerStraddling, false},      // lower at 1 + T: not clearly beyond
      {justAbove, 1.10, Verdict::kSlowerStraddling, false},
      {1.005, 1.015, Verdict::kSlowerUnder, true},
      {1.005, 1.02, Verdict::kSlowerUnder, true},          // upper at 1 + T
      {1.005, justAbove, Verdict::kSlowerUnder, true},
      {1.005, justBelow, Verdict::kSlowerUnder, true},
      {1.02, 1.02, Verdict::kSlowerUnder, true},            // an exact 2 %, no spread at all
      {justAbove, justAbove, Verdict::kSlowerUnder, true},
      {1.0000001, 1.01, Verdict::kSlowerUnder, true},
      {1.0, 1.01, Verdict::kSame, true},                    // touching 1 holds it
      {std::nextafter(1.0, 2.0), 1.01, Verdict::kSame, true},
      {1.0, 1.0, Verdict::kSame, true},
      {0.99, 1.01, Verdict::kSame, true},
      {1 / 1.02, 1.02, Verdict::kSame, true},
      {0.99, 1.0201, Verdict::kInconclusive, false},
      {1.0, 1.03, Verdict::kInconclusive, false},
      {0.95, 1.05, Verdict::kInconclusive, false},
      {0.5, 8.0, Verdict::kInconclusive, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdictAt(c.lower, c.upper), std::make_pair(c.verdict, c.within)) << c.lower << " " << c.upper;
    EXPECT_EQ(verdictAt(1 / c.upper, 1 / c.lower), std::make_pair(mirrored(c.verdict), c.within))
        << "mirror of " << c.lower << " " << c.upper;
  }
}

TEST(VerdictTest, AThresholdOfZeroLeavesOnlyTheSidesOfOne) {
  EXPECT_EQ(verdictAt(1.005, 1.015, 0.0).first, Verdict::kSlower);
  EXPECT_EQ(verdictAt(0.985, 0.995, 0.0).first, Verdict::kFaster);
  EXPECT_EQ(verdictAt(0.99, 1.01, 0.0).first, Verdict::kInconclusive);
  EXPECT_EQ(verdictAt(1.0, 1.0, 0.0).first, Verdict::kSame);
}

TEST(VerdictTest, NamesAreStableAndOnePerVerdict) {
  const std::vector<std::string> names{
      verdictName(Verdict::kNone),         verdictName(Verdict::kSlower),      verdictName(Verdict::kSlowerStraddling),
      verdictName(Verdict::kSlowerUnder),  verdictName(Verdict::kSame),        verdictName(Verdict::kInconclusive),
      verdictName(Verdict::kFasterUnder),  verdictName(Verdict::kFasterStraddling), verdictName(Verdict::kFaster)};
  EXPECT_EQ(names, (std::vector<std::string>{"-", "slower", "slower_straddling", "slower_within_threshold",
                                             "same_within_threshold", "inconclusive", "faster_within_threshold",
                                             "faster_straddling", "faster"}));
}

TEST(ResolvingUnitsTest, GrowsAsTheSquareOfTheWidthOverTheThreshold) {
  // Twice the threshold's width: four times the units.
  const double width = 2 * std::log(1.02);
  const RatioInterval wide{1, std::exp(-width / 2), std::exp(width / 2), 0.95};
  EXPECT_EQ(resolvingUnits(wide, 10, 2.0), std::optional<std::size_t>(40));
  EXPECT_EQ(resolvingUnits(wide, 10, 0.0), std::nullopt) << "no width reaches 0";
  const RatioInterval narrow{1, 0.999, 1.001, 0.95};
  EXPECT_EQ(resolvingUnits(narrow, 10, 2.0), std::optional<std::size_t>(11)) << "always more than now";
}

TEST(CompareUnitsTest, AnExactThresholdIsWithinItEitherWayRound) {
  // 1600 against 1632 ticks of 1 ns in every unit: exactly 2 % slower, whose
  // ratio of logarithms comes out an ulp or two beyond 1.02 and short of
  // 1 / 1.02.
  ComparisonSettings settings;
  const std::vector<UnitFigures> base(8, UnitFigures{1600 * 1e-6, 3200 * 1e-6});
  const std::vector<UnitFigures> slower(8, UnitFigures{1632 * 1e-6, 3264 * 1e-6});
  const UnitComparison forward = compareUnits(base, slower, settings);
  const UnitComparison backward = compareUnits(slower, base, settings);
  EXPECT_EQ(forward.verdict, Verdict::kSlowerUnder);
  EXPECT_EQ(backward.verdict, Verdict::kFasterUnder);
  EXPECT_TRUE(forward.withinThreshold);
  EXPECT_TRUE(backward.withinThreshold);
  settings.paired = true;
  EXPECT_EQ(comparePairs(base, slower, settings).verdict, Verdict::kSlowerUnder);
  EXPECT_EQ(comparePairs(slower, base, settings).verdict, Verdict::kFasterUnder);
}

TEST(RanksIntervalTest, ReachesTheExactLevelsOfTheMannWhitneyDistribution) {
  // 4 and 4: only the extremes of the 16 ratios reach 95 %, at 1 - 2/70.
  ComparisonSettings settings;
  const auto four = ratioInterval({1, 2, 3, 4}, {2, 4, 6, 8}, 0.95, settings);
  ASSERT_TRUE(four);
  EXPECT_DOUBLE_EQ(four->level, 1 - 2.0 / 70);
  EXPECT_DOUBLE_EQ(four->lower, 2.0 / 4);
  EXPECT_DOUBLE_EQ(four->upper, 8.0 / 1);
  EXPECT_NEAR(four->estimate, 2.0, 1e-12) << "the median of the 16 ratios of a doubling";
  // 5 and 5: P(U <= 2) = 4/252 is the widest tail within 2.5 %.
  const auto five = ratioInterval({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 0.95, settings);
  ASSERT_TRUE(five);
  EXPECT_DOUBLE_EQ(five->level, 1 - 8.0 / 252);
  EXPECT_NEAR(five->estimate, 1.0, 1e-12);
  // Three a side never reach 95 %: 2/20 of the arrangements are extreme.
  EXPECT_FALSE(ratioInterval({1, 2, 3}, {1, 2, 3}, 0.95, settings));
  EXPECT_FALSE(ratioInterval({}, {1, 2, 3, 4}, 0.95, settings));
}

TEST(RanksIntervalTest, NeedsMoreUnitsForAWiderFamily) {
  const struct {
    std::size_t family, units;
  } cases[] = {{1, 4}, {2, 5}, {5, 5}, {6, 5}, {7, 6}, {23, 6}, {24, 7}};
  for (const auto& c : cases) {
    ComparisonSettings settings;
    settings.family = c.family;
    EXPECT_EQ(minimumUnits(intervalLevel(settings)), c.units) << "family of " << c.family;
  }
}

TEST(RanksIntervalTest, LargeSidesTakeTheNormalApproximationSmoothly) {
  // 250 a side is past the exact distribution's bound: the interval stays
  // close to the one just below it.
  ComparisonSettings settings;
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(11);
  std::lognormal_distribution<double> drains(0, 0.1);
  const auto sample = [&](std::size_t count, double scale) {
    std::vector<double> values(count);
    std::generate(values.begin(), values.end(), [&] { return scale * drains(random); });
    return values;
  };
  const auto small = ratioInterval(sample(200, 1), sample(200, 1.1), 0.95, settings);
  const auto large = ratioInterval(sample(250, 1), sample(250, 1.1), 0.95, settings);
  ASSERT_TRUE(small && large);
  EXPECT_NEAR(large->estimate, 1.1, 0.03);
  EXPECT_LT(large->lower, 1.1);
  EXPECT_GT(large->upper, 1.1);
  EXPECT_NEAR(large->upper - large->lower, (small->upper - small->lower) * std::sqrt(200.0 / 250), 0.01);
}

/// The share of `trials` intervals that hold the true ratio, the units of
/// each side drawn by `draw`.
double coverage(IntervalMethod method, std::size_t count, double ratio,
                const std::function<double(std::mt19937_64&)>& draw, int trials) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(5);
  ComparisonSettings settings;
  settings.method = method;
  int held = 0;
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<double> baseline(count);
    std::vector<double> other(count);
    std::generate(baseline.begin(), baseline.end(), [&] { return draw(random); });
    std::generate(other.begin(), other.end(), [&] { return ratio * draw(random); });
    settings.seed = static_cast<std::uint64_t>(trial);
    const auto interval = ratioInterval(baseline, other, 0.95, settings);
    held += interval && interval->lower <= ratio && ratio <= interval->upper ? 1 : 0;
  }
  return static_cast<double>(held) / trials;
}

TEST(RanksIntervalTest, CoversTheTrueRatioWhateverTheRunsDistribution) {
  const auto lognormal = [](std::mt19937_64& random) {
    return std::lognormal_distribution<double>(std::log(7000), 0.05)(random);
  };
  // Two machine states that last a whole run, as seen here: most runs at
  // 9100 ticks, a quarter at 6700.
  const auto twoStates = [](std::mt19937_64& random) {
    const bool fast = std::bernoulli_distribution(0.25)(random);
    return (fast ? 6700 : 9100) * std::lognormal_distribution<double>(0, 0.02)(random);
  };
  const auto heavy = [](std::mt19937_64& random) {
    return 7000 * (1 + std::abs(std::cauchy_distribution<double>(0, 0.05)(random)));
  };
  const struct {
    const char* name;
    std::function<double(std::mt19937_64&)> draw;
    std::size_t count;
    double ratio;
  } cases[] = {
      {"lognormal, 4 runs", lognormal, 4, 1.0},  {"lognormal, 8 runs", lognormal, 8, 1.1},
      {"two states, 6 runs", twoStates, 6, 1.0}, {"two states, 8 runs", twoStates, 8, 1.05},
      {"heavy tail, 8 runs", heavy, 8, 1.2},
  };
  for (const auto& c : cases) {
    const double held = coverage(IntervalMethod::kRanks, c.count, c.ratio, c.draw, 2000);
    // At least the nominal 95 %, less 2 % for the 2000 trials' own noise;
    // no more than the discrete level a few units can reach.
    EXPECT_GE(held, 0.93) << c.name;
    EXPECT_LE(held, 0.995) << c.name;
  }
}

/// The share of `trials` paired comparisons of `machines` machines whose
/// p50 interval holds the true ratio: each machine a level of its own
/// (spread over a factor 3), its ratio `ratio` times noise that `noise`
/// draws on a log scale.
double pairedCoverage(std::size_t machines, double ratio, const std::function<double(std::mt19937_64&)>& noise,
                      int trials) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(11);
  int held = 0;
  for (int trial = 0; trial < trials; ++trial) {
    std::vector<UnitFigures> baseline(machines);
    std::vector<UnitFigures> other(machines);
    for (std::size_t machine = 0; machine < machines; ++machine) {
      const double level = std::uniform_real_distribution<double>(0.01, 0.03)(random);
      baseline[machine] = {level, 2 * level};
      const double slower = ratio * std::exp(noise(random));
      other[machine] = {level * slower, 2 * level * slower};
    }
    ComparisonSettings settings;
    settings.seed = static_cast<std::uint64_t>(trial);
    const UnitComparison result = comparePairs(baseline, other, settings);
    held += result.p50 && result.p50->lower <= ratio && ratio <= result.p50->upper ? 1 : 0;
  }
  return static_cast<double>(held) / trials;
}

TEST(ComparePairsTest, CoversTheTrueRatioOfSymmetricNoiseAtItsLevel) {
  const auto normal = [](std::mt19937_64& random) { return std::normal_distribution<double>(0, 0.05)(random); };
  const auto laplace = [](std::mt19937_64& random) {
    const double magnitude = std::exponential_distribution<double>(1 / 0.04)(random);
    return std::bernoulli_distribution(0.5)(random) ? magnitude : -magnitude;
  };
  const struct {
    const char* name;
    std::function<double(std::mt19937_64&)> noise;
    std::size_t machines;
    double ratio;
    int trials;
  } cases[] = {
      {"normal, 6 machines", normal, 6, 1.0, 2000},    {"normal, 10 machines", normal, 10, 1.05, 2000},
      {"laplace, 8 machines", laplace, 8, 1.0, 2000},  {"laplace, 12 machines", laplace, 12, 0.9, 1000},
      // Beyond every subset: random ones.
      {"normal, 20 machines", normal, 20, 1.0, 200},
  };
  for (const auto& c : cases) {
    const double held = pairedCoverage(c.machines, c.ratio, c.noise, c.trials);
    std::printf("paired coverage, %s: %.4f of %d\n", c.name, held, c.trials);
    // At least 95 %, less three standard errors of the trials' own noise.
    EXPECT_GE(held, 0.95 - 3 * std::sqrt(0.95 * 0.05 / c.trials)) << c.name;
    EXPECT_LE(held, 0.995) << c.name;
  }
}

TEST(ComparePairsTest, TakesTheGeometricMeanAndNeedsSixMachinesAt95) {
  EXPECT_EQ(minimumPairs(0.95), 6U);
  EXPECT_EQ(minimumPairs(0.975), 7U);
  const std::vector<UnitFigures> baseline = unitsWithP50s({1, 2, 4, 1, 2, 4});
  const std::vector<UnitFigures> other = unitsWithP50s({1.1, 2.2, 4.4, 1.21, 2.42, 4.84});
  ComparisonSettings settings;
  const UnitComparison six = comparePairs(baseline, other, settings);
  ASSERT_TRUE(six.p50);
  EXPECT_NEAR(six.p50->estimate, std::pow(1.1 * 1.1 * 1.1 * 1.21 * 1.21 * 1.21, 1.0 / 6), 1e-12);
  // The smallest and largest subset means: the two ends of six ratios.
  EXPECT_NEAR(six.p50->lower, 1.1, 1e-12);
  EXPECT_NEAR(six.p50->upper, 1.21, 1e-12);
  EXPECT_NEAR(six.p50->level, 1 - 2.0 / 64, 1e-12);
  EXPECT_EQ(six.verdict, Verdict::kSlower);
  const UnitComparison five = comparePairs(std::vector<UnitFigures>(baseline.begin(), baseline.begin() + 5),
                                           std::vector<UnitFigures>(other.begin(), other.begin() + 5), settings);
  EXPECT_FALSE(five.p50);
  EXPECT_EQ(five.verdict, Verdict::kNone);
  // A machine without a drain on either side is left out.
  std::vector<UnitFigures> gap = other;
  gap.push_back({0, 0});
  std::vector<UnitFigures> more = baseline;
  more.push_back({3, 4.5});
  EXPECT_EQ(comparePairs(more, gap, settings).p50->estimate, six.p50->estimate);
}

TEST(CompareUnitsTest, LeavesOutUnitsWithoutADrainAndHasNoVerdictWithTooFew) {
  ComparisonSettings settings;
  const UnitComparison few = compareUnits(unitsWithP50s({7, 7.1, 6.9}), unitsWithP50s({8, 8.1, 7.9}), settings);
  EXPECT_FALSE(few.p50);
  EXPECT_EQ(few.verdict, Verdict::kNone);
  EXPECT_STREQ(verdictName(few.verdict), "-");

  const UnitComparison zeros = compareUnits(unitsWithP50s({0, 7, 7.1, 6.9, 7.05}), unitsWithP50s({8, 8.1, 7.9, 8.05}), settings);
  ASSERT_TRUE(zeros.p50);
  EXPECT_EQ(zeros.baselineUnits, 5U);
  EXPECT_EQ(zeros.baselineLeftOut, 1U) << "counted, and said to be left out";
  EXPECT_EQ(zeros.otherLeftOut, 0U);
  EXPECT_EQ(zeros.verdict, Verdict::kSlower) << "4 positive units a side; every ratio above 1.1";

  const std::vector<UnitFigures> pairsBase = unitsWithP50s({7, 0, 7.1, 6.9, 7.05, 7.2, 6.95});
  const std::vector<UnitFigures> pairsOther = unitsWithP50s({8, 8.1, 0, 7.9, 8.05, 8.2, 7.95});
  const UnitComparison pairs = comparePairs(pairsBase, pairsOther, settings);
  EXPECT_EQ(pairs.baselineLeftOut, 2U) << "a pair with a 0 on either side";
  EXPECT_EQ(pairs.otherLeftOut, 2U);
}

TEST(CompareValuesTest, ComparesOneValueARunAsTheDrainsP50sAreComparedWithNoP99) {
  ComparisonSettings single;
  ComparisonSettings family;
  family.family = 6;
  const struct {
    const char* what;
    std::vector<double> baseline;
    std::vector<double> other;
    const ComparisonSettings& settings;
    Verdict verdict;
    std::size_t otherLeftOut;
  } cases[] = {
      // A start-up 40 s long against one of 0.3 s: the runs tell at once.
      {"much slower", {310, 295, 330, 301, 322}, {41'000, 39'500, 40'200, 44'000, 38'900}, single, Verdict::kSlower, 0},
      {"much less CPU", {2.0, 2.1, 1.9, 2.05}, {0.51, 0.49, 0.5, 0.52}, single, Verdict::kFaster, 0},
      {"the same values", {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, single, Verdict::kSame, 0},
      {"spread beyond the threshold", {1, 1.3, 0.8, 1.1}, {1.2, 0.9, 1.05, 0.85}, single, Verdict::kInconclusive, 0},
      // Four runs a side give an interval at 95 %, not at each of six's.
      {"four a side in a family of six", {2.0, 2.1, 1.9, 2.05}, {0.51, 0.49, 0.5, 0.52}, family, Verdict::kNone, 0},
      // A run that used no measurable CPU time is left out and said to be.
      {"a value of 0", {2.0, 2.1, 1.9, 2.05}, {0.51, 0, 0.49, 0.5, 0.52}, single, Verdict::kFaster, 1},
      {"no runs", {2.0, 2.1, 1.9, 2.05}, {}, single, Verdict::kNone, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const UnitComparison compared = compareValues(test.baseline, test.other, test.settings);
    EXPECT_EQ(compared.verdict, test.verdict);
    EXPECT_FALSE(compared.p99) << "one figure, no tail";
    EXPECT_EQ(compared.otherUnits, test.other.size());
    EXPECT_EQ(compared.otherLeftOut, test.otherLeftOut);
    // The very interval and verdict of the drain's p50s, whatever their p99s.
    const UnitComparison asP50s = compareUnits(unitsWithP50s(test.baseline), unitsWithP50s(test.other), test.settings);
    EXPECT_EQ(compared.verdict, asP50s.verdict);
    ASSERT_EQ(compared.p50.has_value(), asP50s.p50.has_value());
    if (!compared.p50) continue;
    EXPECT_EQ(compared.p50->lower, asP50s.p50->lower);
    EXPECT_EQ(compared.p50->upper, asP50s.p50->upper);
    EXPECT_EQ(compared.p50->level, asP50s.p50->level);
    EXPECT_EQ(compared.unitsToResolve, asP50s.unitsToResolve);
  }
}

TEST(CompareValuesTest, TheMedianIsTheMiddleValueOrTheMeanOfTheTwoMiddleOnes) {
  EXPECT_FALSE(medianOf({}));
  EXPECT_EQ(medianOf({3}), 3);
  EXPECT_EQ(medianOf({5, 1, 3}), 3);
  EXPECT_EQ(medianOf({4, 1, 10, 2}), 3);
}

/// A report of one run whose lines (`count` of them, 1 GHz counter) drift
/// from `start` to `end` ticks.
CaptureReport drifting(const std::string& name, double start, double end, int count, std::uint64_t seed) {
  CaptureTally tally(name, InvalidLines::Fail, 5, 1'000'000'000);
  std::mt19937_64 random(seed);
  std::lognormal_distribution<double> noise(0, 0.03);
  char room[48];
  for (int line = 1; line <= count; ++line) {
    const double typical = start + (end - start) * (line - 1) / std::max(1, count - 1);
    const auto ticks = static_cast<std::int64_t>(typical * noise(random));
    tally.reportLine(static_cast<std::uint64_t>(line), {printedMilliseconds(ticks, 1'000'000'000, room), ticks, 0});
  }
  std::string error;
  std::optional<CaptureReport> report = reportOf(tally, error);
  EXPECT_TRUE(report) << error;
  return report.value_or(CaptureReport{});
}

double intervalWidth(const Comparison& comparison) {
  // On a log scale, as ratios go.
  return comparison.result.p50 ? std::log(comparison.result.p50->upper / comparison.result.p50->lower) : 0;
}

TEST(CompareTest, OneRunASideIsComparedByItsBlocksAndSaysWhatThatCannotTell) {
  const CaptureReport steady = drifting("steady.txt", 10'000, 10'000, 2000, 1);
  const CaptureReport slower = drifting("slower.txt", 12'000, 12'000, 2000, 2);
  const CaptureReport again = drifting("again.txt", 10'000, 10'000, 2000, 3);
  const CaptureReport drift = drifting("drift.txt", 8'000, 12'000, 2000, 4);
  const std::vector<Comparison> comparisons = compare({steady, slower, drift});
  ASSERT_EQ(comparisons.size(), 2U);
  const Comparison same = compare({steady, again}).at(0);
  EXPECT_TRUE(same.result.withinThreshold) << intervalWidth(same);
  EXPECT_EQ(comparisons[0].units, ComparisonUnits::kBlocks);
  EXPECT_GE(comparisons[0].result.baselineUnits, 32U);
  EXPECT_LE(comparisons[0].result.baselineUnits, 64U);
  EXPECT_EQ(comparisons[0].result.verdict, Verdict::kSlower);
  ASSERT_TRUE(comparisons[0].result.p50);
  EXPECT_NEAR(comparisons[0].result.p50->estimate, 1.2, 0.01);
  EXPECT_NE(comparisons[0].note.find("one run per side"), std::string::npos) << comparisons[0].note;
  // The same p50 overall, but drifting: its blocks spread the interval
  // past the threshold, so that it can no longer say "the same".
  EXPECT_EQ(comparisons[1].result.verdict, Verdict::kInconclusive);
  EXPECT_FALSE(comparisons[1].result.withinThreshold);
  EXPECT_GT(comparisons[1].result.unitsToResolve.value_or(0), comparisons[1].result.baselineUnits);
  EXPECT_GT(intervalWidth(comparisons[1]), 3 * intervalWidth(same));
}

TEST(CompareTest, RunsAreTheUnitsWhenEachSideHasSeveral) {
  CaptureReport before = drifting("before", 10'000, 10'000, 40, 1);
  CaptureReport after = drifting("after", 10'000, 10'000, 40, 2);
  CaptureReport single = drifting("single", 10'000, 10'000, 40, 3);
  before.runs = unitsWithP50s({0.0100, 0.0091, 0.0067, 0.0092, 0.0090});
  after.runs = unitsWithP50s({0.0091, 0.0066, 0.0093, 0.0101, 0.0089});
  const std::vector<Comparison> comparisons = compare({before, after, single});
  ASSERT_EQ(comparisons.size(), 2U);
  EXPECT_EQ(comparisons[0].units, ComparisonUnits::kRuns);
  EXPECT_EQ(comparisons[0].result.verdict, Verdict::kInconclusive);
  EXPECT_EQ(comparisons[0].note, "");
  EXPECT_EQ(comparisons[1].units, ComparisonUnits::kNone);
  EXPECT_EQ(comparisons[1].result.verdict, Verdict::kNone);
  EXPECT_NE(comparisons[1].note.find("several runs of each"), std::string::npos) << comparisons[1].note;

  after.runs.resize(2);
  const Comparison few = compare({before, after}).at(0);
  EXPECT_EQ(few.result.verdict, Verdict::kNone);
  EXPECT_NE(few.note.find("too few runs for an interval at 95 % (5 and 2): 4 or more of each are needed"),
            std::string::npos)
      << few.note;
}

}  // namespace
