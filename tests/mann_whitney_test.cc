// Environment: none.
#include "model/mann_whitney.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

/// The weighted form of a plain sample.
std::vector<WeightedValue> weighted(const std::vector<double>& sample) {
  std::map<double, std::uint64_t> counts;
  for (const double value : sample) ++counts[value];
  std::vector<WeightedValue> values;
  values.reserve(counts.size());
  for (const auto& [value, count] : counts) values.push_back({value, count});
  return values;
}

TEST(MannWhitneyTest, MatchesIndependentlyComputedPValues) {
  // Reference values from a separate implementation of the textbook formula
  // (average ranks, tie-corrected variance, continuity correction of 0.5);
  // the first is also scipy's mannwhitneyu(method="asymptotic") for it.
  const struct {
    std::vector<double> a, b;
    double p;
  } cases[] = {
      {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 0.012185780355344818},
      {{1, 2, 2, 3, 3, 3}, {2, 3, 3, 4, 4, 5, 5}, 0.04535219143280894},
      {std::vector<double>(40, 0.5), std::vector<double>(30, 0.5), 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(mannWhitneyPValue(weighted(c.a), weighted(c.b)), c.p, 1e-12);
    EXPECT_NEAR(mannWhitneyPValue(weighted(c.b), weighted(c.a)), c.p, 1e-12) << "the test is two-sided";
  }
}

TEST(MannWhitneyTest, TakesCountsAsRepeatedValues) {
  // 40 x 0.5 and 10 x 0.7 against 30 x 0.5 and 30 x 0.7.
  EXPECT_NEAR(mannWhitneyPValue({{0.5, 40}, {0.7, 10}}, {{0.5, 30}, {0.7, 30}}), 0.001201933324146103, 1e-12);
}

TEST(MannWhitneyTest, IsOneWhenThereIsNothingToCompare) {
  EXPECT_EQ(mannWhitneyPValue({}, {{1.0, 5}}), 1.0);
  EXPECT_EQ(mannWhitneyPValue({{1.0, 5}}, {}), 1.0);
  EXPECT_EQ(mannWhitneyPValue({{1.0, 1}}, {{1.0, 1}}), 1.0);
}

}  // namespace
