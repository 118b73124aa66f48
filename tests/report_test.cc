// Environment: none.
#include "model/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

/// Hands `ticks` to `tally` as report lines printed at `frequency` Hz, one
/// line each, with `events` on every third.
void feed(CaptureTally& tally, const std::vector<std::int64_t>& ticks, std::int64_t frequency) {
  char room[48];
  std::uint64_t line = 0;
  for (const std::int64_t drain : ticks) {
    ++line;
    tally.reportLine(line, {printedMilliseconds(drain, frequency, room), drain, line % 3 == 0 ? 2 : 0});
  }
}

// Builds a report from ticks by way of the printed milliseconds, as a real capture would. Without
// a given frequency the report has to infer it from those texts.
CaptureReport reportFor(const std::vector<std::int64_t>& ticks, std::int64_t frequency,
                        std::optional<std::int64_t> given = std::nullopt) {
  CaptureTally tally("run.txt", InvalidLines::Fail, 5, given);
  feed(tally, ticks, frequency);
  std::string error;
  const std::optional<CaptureReport> report = reportOf(tally, error);
  // EXPECT is used because ASSERT needs a function that returns void. After a failure the caller
  // goes on with an empty report.
  EXPECT_TRUE(report) << error;
  return report.value_or(CaptureReport{});
}

/// The exact nearest-rank quantile, in ms.
double exactQuantile(std::vector<std::int64_t> ticks, double quantile, double frequency) {
  // Sorts the function's own copy; the caller's ticks keep their line order.
  std::sort(ticks.begin(), ticks.end());
  // The rank counts from 1: for seven lines the median's rank is 3.5 rounded up, so the fourth
  // smallest drain.
  const auto rank = static_cast<std::size_t>(std::ceil(quantile * static_cast<double>(ticks.size())));
  // Quantile 0 gives rank 0, which is raised to 1 and so yields the minimum; quantile 1 yields the
  // maximum. The list must not be empty.
  return static_cast<double>(ticks[std::max<std::size_t>(rank, 1) - 1]) / frequency * 1000;
}

TEST(ReportTest, PercentilesAreWithinAPerMilleOfTheExactNearestRank) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(11);
  const struct {
    std::int64_t frequency;
    double typicalTicks;
    double spread;
    int lines;
  } cases[] = {
      {1'000'000'000, 9000, 0.3, 1},
      {1'000'000'000, 9000, 0.3, 7},
      {1'000'000'000, 12000, 1.5, 50'000},  // long tails
      {10'000'000, 90, 0.5, 20'000},         // small tick counts, many ties
  };
  for (const auto& c : cases) {
    std::lognormal_distribution<double> drains(std::log(c.typicalTicks), c.spread);
    std::vector<std::int64_t> ticks;
    ticks.reserve(static_cast<std::size_t>(c.lines));
    // The cast cuts off the fraction and could give 0; adding 1 keeps each drain at one tick or
    // more.
    for (int i = 0; i < c.lines; ++i) ticks.push_back(static_cast<std::int64_t>(drains(random)) + 1);
    const CaptureReport report = reportFor(ticks, c.frequency);
    // Asserted first, because a wrongly inferred frequency would scale the figures and make the
    // comparisons below meaningless.
    ASSERT_EQ(report.frequencyHz, c.frequency);
    const auto f = static_cast<double>(c.frequency);
    const DrainFigures& figures = *report.drain;
    const std::pair<double, double> quantiles[] = {{0.5, figures.p50}, {0.9, figures.p90}, {0.99, figures.p99},
                                                   {0.999, figures.p999}};
    for (const auto& [quantile, value] : quantiles) {
      const double exact = exactQuantile(ticks, quantile, f);
      // The tolerance is relative, a thousandth of the exact value, so it is equally strict for
      // short and long drains.
      EXPECT_NEAR(value, exact, exact * 0.001) << quantile << " of " << c.lines << " lines";
    }
    // Minimum and maximum must be exact, unlike the percentiles between them.
    EXPECT_EQ(figures.min, exactQuantile(ticks, 0, f));
    EXPECT_EQ(figures.max, exactQuantile(ticks, 1, f));
    const double sum = std::accumulate(ticks.begin(), ticks.end(), 0.0,
                                       [](double total, std::int64_t drain) { return total + static_cast<double>(drain); });
    EXPECT_DOUBLE_EQ(figures.mean, sum / static_cast<double>(ticks.size()) / f * 1000);
  }
}

TEST(ReportTest, SplitsLinesByEventsAndKeepsTheWorstInOrder) {
  // The two lines with events drained 300 and 700 ticks, so their maximum is 0.0007 ms at 1 GHz.
  // The five worst are kept, so the drains of 200 and 100 ticks drop out of the list.
  const CaptureReport report = reportFor({500, 900, 300, 900, 100, 700, 200}, 1'000'000'000);
  EXPECT_EQ(report.lines, 7U);
  EXPECT_EQ(report.linesWithEvents, 2U);  // lines 3 and 6
  EXPECT_EQ(report.eventTotal, 4);
  EXPECT_EQ(report.eventMaxPerLine, 2);
  EXPECT_DOUBLE_EQ(report.withEvents->max, 0.0007);
  EXPECT_DOUBLE_EQ(report.withoutEvents->min, 0.0001);
  std::vector<std::uint64_t> worstLines;
  std::transform(report.worst.begin(), report.worst.end(), std::back_inserter(worstLines),
                 [](const WorstFigure& worst) { return worst.line; });
  EXPECT_EQ(worstLines, (std::vector<std::uint64_t>{2, 4, 6, 1, 3})) << "ties: the earlier line first";
}

TEST(ReportTest, AGivenFrequencyIsTakenWhereTheLinesFitItAndRefusedWhereTheyContradictIt) {
  // Printed at 1 GHz, two lines fit a range of frequencies: the one given
  // within it is taken over the roundest.
  const CaptureReport report = reportFor({12'000, 13'000}, 1'000'000'000, 1'010'000'000);
  EXPECT_EQ(report.frequencyHz, 1'010'000'000);
  EXPECT_FALSE(report.frequencyInferred);
  EXPECT_DOUBLE_EQ(report.drain->max, 13'000 / 1.01e6);
  // Read at 10 MHz they would be a hundred times longer than they say.
  CaptureTally tally("run.txt", InvalidLines::Fail, 5, 10'000'000);
  feed(tally, {12'000, 13'000}, 1'000'000'000);
  std::string error;
  EXPECT_FALSE(reportOf(tally, error));
  EXPECT_TRUE(error.starts_with("run.txt: --frequency 10000000 contradicts the lines' own milliseconds, which imply "
                                "1000000000 Hz (any of "))
      << error;
}

TEST(ReportTest, TheMeanOfEqualLongDrainsIsThem) {
  // 3 x 123456789012345688 rounds to a double whose third lies below the
  // drain itself as a double.
  const CaptureReport report = reportFor({123'456'789'012'345'688, 123'456'789'012'345'688, 123'456'789'012'345'688},
                                         1'000'000'000, 1);
  // The third line carries events, so the first pool holds three drains and the second two. The
  // mean must equal the extremes exactly, not nearly.
  for (const auto* figures : {&report.drain, &report.withoutEvents}) {
    ASSERT_TRUE(figures->has_value());
    EXPECT_EQ((*figures)->mean, (*figures)->min);
    EXPECT_EQ((*figures)->mean, (*figures)->max);
  }
  // Works on a copy, as figuresFromPools replaces the figures in place. The path that recomputes
  // them from the pools must keep the same rule.
  CaptureReport merged = report;
  figuresFromPools(merged);
  EXPECT_EQ(merged.drain->mean, merged.drain->min);
}

TEST(ReportTest, FailsWhenNoFrequencyFits) {
  CaptureTally tally("odd.txt", InvalidLines::Fail, 5, std::nullopt);
  // 12834 ticks printed as 0.013 imply roughly 1 GHz; twice the ticks with the same text imply
  // roughly 2 GHz. The two ranges do not overlap, so no single frequency explains both lines.
  tally.reportLine(1, {"0.013", 12834, 0});
  tally.reportLine(2, {"0.013", 25668, 0});
  std::string error;
  EXPECT_FALSE(reportOf(tally, error));
  EXPECT_NE(error.find("odd.txt: no counter frequency fits"), std::string::npos) << error;
  // The message must name the option with which the user can set the frequency.
  EXPECT_NE(error.find("--frequency"), std::string::npos) << error;
}

TEST(CompareTest, GivesAVerdictOnlyForAClearAndLargeEnoughDifference) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(3);
  // The calls draw from one generator, so their order decides the samples: adding or moving one
  // changes the captures after it.
  auto sample = [&](double typical, int lines) {
    std::lognormal_distribution<double> drains(std::log(typical), 0.2);
    std::vector<std::int64_t> ticks;
    ticks.reserve(static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) ticks.push_back(static_cast<std::int64_t>(drains(random)));
    return reportFor(ticks, 1'000'000'000);
  };
  // The first capture is the baseline for the other four, which are 20 % slower, 20 % faster, 1 %
  // slower, and a single line.
  const std::vector<CaptureReport> captures = {sample(10'000, 2000), sample(12'000, 2000), sample(8'000, 2000),
                                               sample(10'100, 2000), sample(12'000, 1)};
  const std::vector<Comparison> comparisons = compare(captures);
  ASSERT_EQ(comparisons.size(), 4U);
  EXPECT_EQ(comparisons[0].result.verdict, Verdict::kSlower);
  ASSERT_TRUE(comparisons[0].result.p50);
  // The estimate is the ratio to the baseline, so 1.2 means 20 % slower.
  EXPECT_NEAR(comparisons[0].result.p50->estimate, 1.2, 0.03);
  // An absent p-value counts as 1 and fails the check.
  EXPECT_LT(comparisons[0].pValue.value_or(1), 1e-6);
  EXPECT_EQ(comparisons[1].result.verdict, Verdict::kFaster);
  // 1 % apart: the blocks tell it is slower, not whether by more than 2 %.
  EXPECT_EQ(comparisons[2].result.verdict, Verdict::kSlowerStraddling) << verdictName(comparisons[2].result.verdict);
  EXPECT_EQ(comparisons[3].result.verdict, Verdict::kNone) << "one line is one block: too few for an interval";
  EXPECT_NE(comparisons[3].note.find("too few lines"), std::string::npos) << comparisons[3].note;
  // Four comparisons with one baseline: each interval at 1 - 0.05 / 4.
  EXPECT_NEAR(comparisons[0].result.p50->level, 0.9875, 0.005);

  // A capture without lines says nothing, as the first or as the other.
  const CaptureReport empty = reportFor({}, 1'000'000'000);
  // Both orders are tried, as an empty baseline must not lead to a ratio with nothing below the
  // line.
  for (const auto& pair : {std::vector{captures[0], empty}, std::vector{empty, captures[0]}}) {
    const Comparison comparison = compare(pair).at(0);
    EXPECT_EQ(comparison.result.verdict, Verdict::kNone);
    EXPECT_FALSE(comparison.pValue);
    EXPECT_FALSE(comparison.result.p50);
    EXPECT_FALSE(comparison.result.p99);
  }
}

}  // namespace
