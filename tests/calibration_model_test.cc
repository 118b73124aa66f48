// pollmeter-calibration's model pieces where a fault would move its tables
// without showing: the Wilson interval, the loads' timing on the sweep's
// clock, the schedule of each design, the duet's pair ratio and its sign
// test, Holm's step-down.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "bench/calibration_model.h"
#include "model/sign_test.h"
#include "sweep/schedule.h"

namespace {

using namespace calibration;

TEST(CalibrationTally, WilsonIntervalsMatchTheScoreFormula) {
  struct Case {
    std::size_t hits, trials;
    double lower, upper;
  };
  // From the score formula at z = 1.959964, worked out apart from the code.
  const Case cases[] = {
      {0, 20, 0.0, 0.161125},        {5, 10, 0.236593, 0.763407},     {8, 8, 0.675592, 1.0},
      {50, 100, 0.403832, 0.596168}, {1, 2000, 0.0000883, 0.0028269}, {0, 0, 0.0, 1.0},
  };
  for (const Case& c : cases) {
    Tally tally;
    for (std::size_t trial = 0; trial < c.trials; ++trial) tally.add(trial < c.hits);
    const auto [lower, upper] = tally.wilson();
    EXPECT_NEAR(lower, c.lower, 1e-6) << c.hits << "/" << c.trials;
    EXPECT_NEAR(upper, c.upper, 1e-6) << c.hits << "/" << c.trials;
  }
}

TEST(CalibrationLoads, SpellsLastOneToEightSecondsAndAlternateOverTheWholeSweep) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(7);
  const double horizon = 600;
  const SpellLoad load(random, horizon, 1, 8, 1.3, true);
  const std::vector<double>& switches = load.switches();
  ASSERT_GT(switches.size(), 600 / 8u);
  EXPECT_EQ(load.factor(0), 1.3);
  double previous = 0;
  double before = load.factor(0);
  for (const double at : switches) {
    EXPECT_GE(at - previous, 1) << at;
    EXPECT_LE(at - previous, 8) << at;
    // Busy and idle in turn, each spell one factor throughout.
    EXPECT_EQ(load.factor((previous + at) / 2), before);
    const double after = load.factor(at + 1e-9);
    EXPECT_NE(after, before) << at;
    before = after;
    previous = at;
  }
  // No spell outlasts the sweep's end unswitched by more than a spell.
  EXPECT_GT(previous, horizon - 8);
}

TEST(CalibrationLoads, TheNeighbourLoadsWhileItsVariantRunsInItsAlternatingTurn) {
  // Runs of 2 s, 0.08 s apart: slots start at 0, 2.08, 4.16, ...; its turn
  // is baseline-variant, variant-baseline, baseline-variant, ...
  const NeighbourLoad fromZero(2, 0.08, 0, 1.3);
  const std::map<double, double> expected{
      {0.5, 1}, {2.04, 1}, {2.5, 1.3}, {4.1, 1}, {4.5, 1.3}, {6.5, 1}, {8.5, 1}, {10.5, 1.3}, {12.5, 1.3}, {14.6, 1},
  };
  for (const auto& [at, factor] : expected) EXPECT_EQ(fromZero.factor(at), factor) << at;
  // Begun one run earlier: its variant is in the sweep's first two slots.
  const NeighbourLoad earlier(2, 0.08, -2.08, 1.3);
  EXPECT_EQ(earlier.factor(0.5), 1.3);
  EXPECT_EQ(earlier.factor(2.5), 1.3);
  EXPECT_EQ(earlier.factor(4.5), 1);
  // Not begun yet: no load.
  EXPECT_EQ(NeighbourLoad(2, 0.08, 10, 1.3).factor(5), 1);
}

TEST(CalibrationLoads, DriftStaysWithinItsBandAndRepeatsWithItsPeriod) {
  const DriftLoad drift(0.05, 600, 1.0);
  for (int step = 0; step * 7.3 < 1200; ++step) {
    const double at = step * 7.3;
    EXPECT_GE(drift.factor(at), 1 - 1e-12);
    EXPECT_LE(drift.factor(at), std::exp(0.1) + 1e-12);
    EXPECT_NEAR(drift.factor(at), drift.factor(at + 600), 1e-9);
  }
}

TEST(CalibrationSchedule, EachDesignPlacesEveryVariantOnceARoundOnOneClock) {
  const double seconds = 2;
  const double gap = 0.08;
  const double period = seconds + gap;
  for (const Design design : {Design::kRotating, Design::kShuffled, Design::kPinned}) {
    SCOPED_TRACE(designName(design));
    const auto runs = timeline(design, 3, 1, 4, seconds, gap, 11);
    ASSERT_EQ(runs.size(), 12u);
    for (std::size_t index = 0; index < runs.size(); ++index) {
      // One warm-up round of three runs before the first counted one.
      EXPECT_NEAR(runs[index].start, static_cast<double>(index + 3) * period, 1e-9);
      EXPECT_EQ(runs[index].round, index / 3);
    }
    for (std::size_t round = 0; round < 4; ++round) {
      std::set<std::size_t> seen;
      for (std::size_t place = 0; place < 3; ++place) seen.insert(runs[round * 3 + place].variant);
      EXPECT_EQ(seen.size(), 3u);
    }
    EXPECT_NEAR(timelineSeconds(runs, seconds), 14 * period + seconds, 1e-9);
  }
  // The shuffled order is the sweep's own plan from the seed.
  const auto shuffled = timeline(Design::kShuffled, 3, 1, 4, seconds, gap, 11);
  const auto plan = planRuns(3, 1, 4, 11);
  for (std::size_t index = 0; index < shuffled.size(); ++index)
    EXPECT_EQ(shuffled[index].variant, plan[index + 3].variant);
  // The rotating turn: AB BA AB BA.
  const auto rotating = timeline(Design::kRotating, 2, 0, 4, seconds, gap, 11);
  const std::vector<std::size_t> turn{0, 1, 1, 0, 0, 1, 1, 0};
  for (std::size_t index = 0; index < turn.size(); ++index) EXPECT_EQ(rotating[index].variant, turn[index]);
}

TEST(CalibrationSchedule, DuetsRunTwoAtOnceAndSwapCoresEveryOtherDuet) {
  const auto runs = timeline(Design::kDuet, 3, 0, 4, 2, 0.08, 1);
  ASSERT_EQ(runs.size(), 16u);                                    // 4 rounds of a duet with each of 2 variants
  std::map<std::size_t, std::vector<std::size_t>> baselineCores;  // by partner
  for (std::size_t index = 0; index < runs.size(); index += 2) {
    const TimedRun& baseline = runs[index];
    const TimedRun& other = runs[index + 1];
    EXPECT_EQ(baseline.variant, 0u);
    EXPECT_EQ(baseline.partner, other.variant);
    EXPECT_EQ(baseline.start, other.start);
    EXPECT_NE(baseline.core, other.core);
    // NOLINTNEXTLINE(bugprone-integer-division): the duet's number, whole
    EXPECT_NEAR(baseline.start, static_cast<double>(index / 2) * 2.08, 1e-9);
    baselineCores[other.variant].push_back(baseline.core);
  }
  for (const auto& [variant, cores] : baselineCores)
    EXPECT_EQ(cores, (std::vector<std::size_t>{0, 1, 0, 1})) << variant;
}

TEST(CalibrationDuet, SharedLoadAndTheSwappedCoreEffectCancelInThePairRatio) {
  // No noise of the machine's own: what is left is the load, the core and the effect.
  RunModel model;
  model.states = {{1, 0.009}};
  RunSimulator simulator(model, 3);
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(5);
  const SpellLoad load(random, 200, 1, 8, 1.3, false);
  const auto runs = timeline(Design::kDuet, 2, 0, 20, 2, 0.08, 1);
  std::vector<UnitFigures> baseline;
  std::vector<UnitFigures> other;
  for (const TimedRun& run : runs)
    (run.variant == 0 ? baseline : other)
        .push_back(simulator.run(run.variant == 0 ? 1.0 : 1.1, run.start, 2, load, run.core == 1 ? 1.03 : 1));
  const std::vector<double> ratios = pairLogRatios(baseline, other);
  ASSERT_EQ(ratios.size(), 10u);
  // The core's 3 % falls on each order once in a pair, and is gone.
  for (std::size_t pair = 0; pair < ratios.size(); ++pair) EXPECT_NEAR(ratios[pair], std::log(1.1), 1e-9) << pair;
  const auto interval = signTestInterval(ratios, 0.95);
  ASSERT_TRUE(interval);
  EXPECT_NEAR(interval->estimate, 1.1, 1e-9);
  EXPECT_NEAR(interval->lower, 1.1, 1e-9);
}

TEST(CalibrationDuet, APairWithARunWithoutAFigureIsLeftOut) {
  const std::vector<UnitFigures> baseline{{1, 1}, {1, 1}, {0, 0}, {1, 1}, {1, 1}, {1, 1}};
  const std::vector<UnitFigures> other{{2, 2}, {0.5, 0.5}, {1, 1}, {1, 1}, {4, 4}, {1, 1}};
  const std::vector<double> ratios = pairLogRatios(baseline, other);
  ASSERT_EQ(ratios.size(), 2u);
  EXPECT_NEAR(ratios[0], 0, 1e-12);
  EXPECT_NEAR(ratios[1], std::log(2.0), 1e-12);
}

TEST(CalibrationDuet, SignedRankIntervalReachesTheLevelsOfTheExactDistribution) {
  // 2 P(T+ <= 8) = 50 / 1024 for ten values, the textbook's critical value
  // of 8 at 5 %; 2 / 64 for six, whose interval is then the outermost.
  const struct {
    std::vector<double> values;
    double level;
    double reached;
    std::size_t k;  ///< the Walsh averages' rank of the lower end, from 1
  } cases[] = {
      {{0.3, -0.1, 0.7, 0.2, 0.9, 0.4, 0.05, 0.6, 0.15, 0.8}, 0.95, 1 - 50.0 / 1024, 9},
      {{0.6, 0.1, 0.2, 0.3, 0.4, 0.5}, 0.95, 1 - 2.0 / 64, 1},
  };
  for (const auto& test : cases) {
    std::vector<double> walsh;
    for (std::size_t i = 0; i < test.values.size(); ++i)
      for (std::size_t j = i; j < test.values.size(); ++j) walsh.push_back((test.values[i] + test.values[j]) / 2);
    std::sort(walsh.begin(), walsh.end());
    const auto interval = signedRankInterval(test.values, test.level);
    ASSERT_TRUE(interval);
    EXPECT_NEAR(interval->level, test.reached, 1e-12);
    EXPECT_NEAR(interval->lower, std::exp(walsh[test.k - 1]), 1e-12);
    EXPECT_NEAR(interval->upper, std::exp(walsh[walsh.size() - test.k]), 1e-12);
  }
  // Five values cannot reach 95 % (2 / 32 misses).
  EXPECT_FALSE(signedRankInterval({0.1, 0.2, 0.3, 0.4, 0.5}, 0.95));
}

TEST(CalibrationHolm, StepsDownUntilTheFirstTestThatMissesItsLevel) {
  EXPECT_EQ(holmRejects({0.01, 0.04, 0.03, 0.005}, 0.05), (std::vector<bool>{true, false, false, true}));
  // 0.04 misses Bonferroni's 0.05 / 2 but meets Holm's second step, 0.05 / 1.
  EXPECT_EQ(holmRejects({0.04, 0.02}, 0.05), (std::vector<bool>{true, true}));
  EXPECT_EQ(holmRejects({0.2, 0.011}, 0.05), (std::vector<bool>{false, true}));
  EXPECT_EQ(holmRejects({0.03, 0.03}, 0.05), (std::vector<bool>{false, false}));
}

}  // namespace
