// Environment: none.
#include "model/sign_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

// Checks the median-ratio confidence interval taken from the sign test, from the binomial tail it
// rests on up to the verdict drawn from it. The expected figures are worked out by hand as
// fractions over powers of two. Ratios pass through logsOf before signTestInterval, whose estimate
// and ends are compared as ratios again, so an even count's estimate is the geometric mean of the
// middle two. compareMedianRatios is given the ratios themselves.
std::vector<double> logsOf(const std::vector<double>& ratios) {
  std::vector<double> logs(ratios.size());
  std::transform(ratios.begin(), ratios.end(), logs.begin(), [](double ratio) { return std::log(ratio); });
  return logs;
}

// A filled `expected` holds exactly four values, since the loop reads them by index.
struct SignCase {
  const char* what;
  std::vector<double> ratios;  ///< in no order
  double level;
  /// estimate, lower, upper, the interval's own level; none: no interval.
  std::optional<std::vector<double>> expected;
};

// The k-th value from each end covers 1 - 2 * P(fewer than k of n fair coin tosses), and the
// innermost pair still reaching the level is wanted. For nine values the second pair leaves out 2
// * (1 + 9) / 512, covering 0.961; the third leaves out 2 * (1 + 9 + 36) / 512, covering only
// 0.820.
TEST(SignTestIntervalTest, TheOrderStatisticsAndCoverageAreTheBinomialsExactOnes) {
  const std::vector<SignCase> cases{
      {"five at 95 %: even the outermost cover only 1 - 2/32", {1.01, 1.03, 1.02, 1.05, 1.04}, 0.95, std::nullopt},
      {"six at 95 %: the outermost, 1 - 2/64",
       {1.06, 1.01, 1.03, 1.02, 1.05, 1.04},
       0.95,
       std::vector<double>{std::sqrt(1.03 * 1.04), 1.01, 1.06, 1 - 2.0 / 64}},
      {"eight at 95 %: still the outermost, as the second cover only 1 - 18/256",
       {0.98, 0.99, 1.00, 1.01, 1.02, 1.03, 1.04, 1.05},
       0.95,
       std::vector<double>{std::sqrt(1.01 * 1.02), 0.98, 1.05, 1 - 2.0 / 256}},
      {"nine at 95 %: the second from each end, 1 - 20/512",
       {1.09, 1.01, 1.08, 1.02, 1.07, 1.03, 1.06, 1.04, 1.05},
       0.95,
       std::vector<double>{1.05, 1.02, 1.08, 1 - 20.0 / 512}},
      {"ten at 95 %: the second, 1 - 22/1024",
       {1.01, 1.02, 1.03, 1.04, 1.05, 1.06, 1.07, 1.08, 1.09, 1.10},
       0.95,
       std::vector<double>{std::sqrt(1.05 * 1.06), 1.02, 1.09, 1 - 22.0 / 1024}},
      {"six at 97.5 % (a family of two): too few", {1.01, 1.02, 1.03, 1.04, 1.05, 1.06}, 0.975, std::nullopt},
      {"seven at 97.5 %: the outermost, 1 - 2/128",
       {1.07, 1.06, 1.05, 1.04, 1.03, 1.02, 1.01},
       0.975,
       std::vector<double>{1.04, 1.01, 1.07, 1 - 2.0 / 128}},
      {"five at exactly 1 - 2/32: the level itself is reached",
       {1.01, 1.02, 1.03, 1.04, 1.05},
       1 - 2.0 / 32,
       std::vector<double>{1.03, 1.01, 1.05, 1 - 2.0 / 32}},
      {"ties everywhere: an interval of one value", {1.02, 1.02, 1.02, 1.02, 1.02, 1.02}, 0.95,
       std::vector<double>{1.02, 1.02, 1.02, 1 - 2.0 / 64}},
      {"ties at the cut: the tied values are the ends",
       {1.05, 1.00, 1.02, 1.05, 1.00, 1.02, 1.05, 1.02, 1.05},
       0.95,
       std::vector<double>{1.02, 1.00, 1.05, 1 - 20.0 / 512}},
  };
  for (const SignCase& each : cases) {
    SCOPED_TRACE(each.what);
    const std::optional<RatioInterval> interval = signTestInterval(logsOf(each.ratios), each.level);
    // Fatal, so that `expected` is dereferenced below only when it holds a value.
    ASSERT_EQ(interval.has_value(), each.expected.has_value());
    if (!interval) continue;
    const std::vector<double>& expected = *each.expected;
    EXPECT_NEAR(interval->estimate, expected[0], 1e-12);
    EXPECT_NEAR(interval->lower, expected[1], 1e-12);
    EXPECT_NEAR(interval->upper, expected[2], 1e-12);
    // The coverage reached, not the one asked for: six values at 0.95 report 0.96875.
    EXPECT_NEAR(interval->level, expected[3], 1e-12);
  }
  EXPECT_FALSE(signTestInterval({}, 0.5).has_value());
}

// The fewest n is the first with 1 - 2 / 2^n at or above the level: for 0.9, four give 0.875 and
// five 0.9375.
TEST(SignTestIntervalTest, TheFewestValuesAndTheTailsAreExact) {
  const std::vector<std::pair<double, std::size_t>> fewest{{0.5, 2}, {0.9, 5}, {0.95, 6}, {0.975, 7}, {0.99, 8}};
  for (const auto& [level, values] : fewest) EXPECT_EQ(minimumSignTestUnits(level), values) << level;
  const std::vector<double> ten = binomialHalfLowerTail(10);
  // Running sums of the binomial coefficients of 10: 1, 1 + 10, 11 + 45, up to 2^10.
  const std::vector<double> counts{1, 11, 56, 176, 386, 638, 848, 968, 1013, 1023, 1024};
  ASSERT_EQ(ten.size(), counts.size());
  for (std::size_t k = 0; k < counts.size(); ++k) EXPECT_DOUBLE_EQ(ten[k], counts[k] / 1024) << k;
}

TEST(SignTestIntervalTest, MedianRatiosGiveTheVerdictOfTheirInterval) {
  ComparisonSettings settings;
  // Six ratios at 95 % span their smallest to their largest, so the outlier's interval runs from
  // 0.97 to 3.0.
  const struct {
    const char* what;
    std::vector<double> ratios;
    Verdict verdict;
  } cases[]{
      {"every pair 10 % slower", {1.10, 1.10, 1.10, 1.10, 1.10, 1.10}, Verdict::kSlower},
      {"within 1 % either way", {0.99, 1.00, 1.01, 0.995, 1.005, 1.00}, Verdict::kSame},
      {"an outlier widens its own end only: inconclusive",
       {0.97, 0.98, 0.99, 1.00, 1.01, 3.0},
       Verdict::kInconclusive},
      {"five pairs: no interval at 95 %", {1.10, 1.10, 1.10, 1.10, 1.10}, Verdict::kNone},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    const UnitComparison comparison = compareMedianRatios(each.ratios, each.ratios, settings);
    EXPECT_EQ(comparison.verdict, each.verdict);
    EXPECT_EQ(comparison.baselineUnits, each.ratios.size());
    // An inconclusive comparison still carries its interval; only kNone goes without.
    EXPECT_EQ(comparison.p50.has_value(), each.verdict != Verdict::kNone);
  }
  // A family of two takes each interval at 97.5 %: six pairs no longer do.
  settings.family = 2;
  // Six pairs reach at most 1 - 2/64 = 0.96875, enough for 0.95 but short of 0.975.
  EXPECT_EQ(compareMedianRatios({1.1, 1.1, 1.1, 1.1, 1.1, 1.1}, {}, settings).verdict, Verdict::kNone);
}

}  // namespace
