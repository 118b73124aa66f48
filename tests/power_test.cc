// What a sweep could have found: the runs' spread, the smallest change its
// intervals find 4 times in 5, the rounds the threshold would need, and how
// the text and the JSON carry them.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "formats/output.h"
#include "model/power.h"
#include "tests/output_model.h"

namespace {

using Json = nlohmann::ordered_json;

/// Runs whose p50s are e^log ms for each of `logs`.
std::vector<UnitFigures> runsAt(const std::vector<double>& logs) {
  std::vector<UnitFigures> runs;
  std::transform(logs.begin(), logs.end(), std::back_inserter(runs),
                 [](double value) { return UnitFigures{std::exp(value), 1.1 * std::exp(value)}; });
  return runs;
}

TEST(PowerTest, NormalQuantilesAreTheTablesOnes) {
  EXPECT_NEAR(normalQuantile(0.5), 0, 1e-12);
  EXPECT_NEAR(normalQuantile(0.975), 1.959963984540054, 1e-12);
  EXPECT_NEAR(normalQuantile(0.8), 0.8416212335729143, 1e-12);
  EXPECT_NEAR(normalQuantile(0.025), -1.959963984540054, 1e-12);
}

TEST(PowerTest, TheSpreadIsTheScaledMadOfTheLogsPooledByRunsLessOne) {
  // Logs 0, +-0.1, +-0.2: median 0, deviations 0, 0.1, 0.1, 0.2, 0.2, MAD 0.1.
  EXPECT_NEAR(*logSpread(runsAt({0.2, -0.1, 0, 0.1, -0.2})), 0.14826022185056, 1e-12);
  // A far run moves the median's deviation by one rank, not by its size.
  EXPECT_NEAR(*logSpread(runsAt({0, 0.1, -0.1, 5})), 1.4826022185056 * 0.1, 1e-12);
  // Its scale does not matter: ms or s, the same spread.
  std::vector<UnitFigures> seconds = runsAt({0.2, -0.1, 0, 0.1, -0.2});
  for (UnitFigures& run : seconds) run.p50 /= 1000;
  EXPECT_NEAR(*logSpread(seconds), 0.14826022185056, 1e-12);
  // A run of p50 0 has no logarithm: left out, and one run is no spread.
  EXPECT_FALSE(logSpread({{0, 0}, {2, 3}}));
  EXPECT_FALSE(logSpread({}));
  // 5 runs of MAD 0.1 and 3 runs of MAD 0.2: sqrt((4 × 0.01 + 2 × 0.04) / 6).
  const std::vector<std::vector<UnitFigures>> sides{runsAt({0, 0.1, -0.1, 0.2, -0.2}), runsAt({0, 0.2, -0.2})};
  EXPECT_NEAR(*pooledLogSpread(sides), 1.4826022185056 * std::sqrt(0.12 / 6), 1e-12);
  EXPECT_FALSE(pooledLogSpread({runsAt({1}), {}}));
}

TEST(PowerTest, TheDetectableChangeAndTheRoundsForTheThresholdAgreeWithTheNormalFormula) {
  // Worked out apart from this code, with Python's statistics.NormalDist:
  // d = (z(1 - a / 2) + z(0.8)) s sqrt(2 / n), rounds = ceil(2 ((z + z) s / log(1 + T))²).
  const struct {
    double spread;
    std::size_t runs;
    double level;
    double thresholdPercent;
    double detectablePercent;
    std::size_t rounds;
  } cases[] = {
      {0.081, 8, 0.95, 2, 12.01517882343976, 263},   // pollmeter at 1000 motions a second
      {0.081, 8, 0.99, 2, 14.84425805773646, 391},   // a family of 5: each at 99 %
      {0.05, 20, 0.95, 2, 4.5292710296555745, 101},
      {0.02, 5, 0.975, 5, 3.976789586509778, 4},  // a family of 2, a threshold of 5 %
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spread);
    const double shift = detectableLogShift(c.spread, c.runs, c.level, kPowerTarget);
    EXPECT_NEAR(100 * std::expm1(shift), c.detectablePercent, 1e-9);
    EXPECT_EQ(runsForLogShift(c.spread, std::log1p(c.thresholdPercent / 100), c.level, kPowerTarget), c.rounds);
    // The runs that reach the detectable shift are those it was taken at.
    EXPECT_EQ(runsForLogShift(c.spread, shift * (1 + 1e-9), c.level, kPowerTarget), std::max<std::size_t>(2, c.runs));
  }
  // Past 10^9 runs no figure, and never under 2.
  EXPECT_FALSE(runsForLogShift(1, 1e-6, 0.95, kPowerTarget));
  EXPECT_EQ(runsForLogShift(1e-6, 1, 0.95, kPowerTarget), 2U);
}

TEST(PowerTest, ASweepWithTooFewRunsOrNoSpreadHasNoFigures) {
  const std::vector<UnitFigures> spread = runsAt({0, 0.1, -0.1, 0.05, -0.05});
  const std::vector<UnitFigures> flat = runsAt({0, 0, 0, 0, 0});
  // The sweep's own figures: 5 runs a side, the MAD 0.05 of both sides.
  const std::optional<SweepPower> power = sweepPower({spread, spread}, 0.95, 2, 4);
  ASSERT_TRUE(power);
  EXPECT_EQ(power->runsPerSide, 5U);
  EXPECT_NEAR(power->spreadPercent, 100 * std::expm1(1.4826022185056 * 0.05), 1e-9);
  EXPECT_NEAR(power->detectablePercent,
              100 * std::expm1(detectableLogShift(1.4826022185056 * 0.05, 5, 0.95, kPowerTarget)), 1e-9);
  EXPECT_EQ(power->power, 0.8);
  EXPECT_EQ(power->roundsForThreshold, runsForLogShift(1.4826022185056 * 0.05, std::log1p(0.02), 0.95, 0.8));
  // A threshold of 0 is never found: no rounds for it.
  EXPECT_FALSE(sweepPower({spread, spread}, 0.95, 0, 4)->roundsForThreshold);
  // The side with the fewest runs of p50 above 0 sets the runs a side.
  std::vector<UnitFigures> zeros = spread;
  zeros.push_back({0, 0});
  zeros[0].p50 = 0;
  EXPECT_EQ(sweepPower({spread, zeros}, 0.95, 2, 4)->runsPerSide, 4U);
  EXPECT_FALSE(sweepPower({spread, zeros}, 0.95, 2, 5));  // fewer than an interval needs
  EXPECT_FALSE(sweepPower({spread}, 0.95, 2, 4));         // nothing compared
  EXPECT_FALSE(sweepPower({flat, flat}, 0.95, 2, 4));     // p50s that do not spread
  EXPECT_FALSE(sweepPower({runsAt({0}), runsAt({0})}, 0.95, 2, 1));  // one run is no spread
}

/// The fixture's sweep with `power`.
OutputModelFixture withPower(std::optional<SweepPower> power) {
  OutputModelFixture fixture;
  fixture.sweep.thresholdPercent = 2;
  fixture.sweep.power = power;
  return fixture;
}

TEST(PowerTest, TheTextSaysUnderTheTableWhatTheSweepCouldHaveFound) {
  const struct {
    SweepPower power;
    std::string line;
  } cases[] = {
      {{8, 8.44, 12.02, 0.8, 263},
       "power: with 8 runs a side and a run-to-run spread of 8.4 %, this sweep finds a change of 12 % or more 80 % "
       "of the time; a change of 2 % would need about 263 rounds.\n"},
      // Within reach already: the rounds it has suffice.
      {{40, 0.5, 0.94, 0.8, 30},
       "power: with 40 runs a side and a run-to-run spread of 0.5 %, this sweep finds a change of 0.94 % or more "
       "80 % of the time; a change of 2 % needs about 30 rounds.\n"},
      {{5, 30, 110, 0.8, std::nullopt},
       "power: with 5 runs a side and a run-to-run spread of 30 %, this sweep finds a change of 110 % or more 80 % "
       "of the time.\n"},
  };
  for (const auto& c : cases) {
    const OutputModelFixture fixture = withPower(c.power);
    const std::string text = writeOutput({fixture.captures, fixture.comparisons, &fixture.sweep}, {});
    // The table's last row, then the line, then a blank line.
    const std::string after = "\n" + c.line + "\n";
    EXPECT_NE(text.find(after), std::string::npos) << text;
    const std::size_t at = text.find(c.line);
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t row = text.rfind('\n', at - 2) + 1;
    EXPECT_EQ(text.substr(row, 15), "pipe | name.txt") << text;
  }
  const OutputModelFixture none = withPower(std::nullopt);
  const std::string text = writeOutput({none.captures, none.comparisons, &none.sweep}, {});
  EXPECT_EQ(text.find("power:"), std::string::npos) << text;
}

TEST(PowerTest, TheMarkdownHasTheLineAsAParagraphUnderTheTable) {
  OutputOptions options;
  options.format = OutputFormat::kMarkdown;
  const OutputModelFixture fixture = withPower(SweepPower{8, 8.44, 12.02, 0.8, 263});
  const std::string text = writeOutput({fixture.captures, fixture.comparisons, &fixture.sweep}, options);
  const std::string line =
      "|\n\npower: with 8 runs a side and a run-to-run spread of 8.4 %, this sweep finds a change of 12 % or more "
      "80 % of the time; a change of 2 % would need about 263 rounds.\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  const OutputModelFixture none = withPower(std::nullopt);
  EXPECT_EQ(writeOutput({none.captures, none.comparisons, &none.sweep}, options).find("power:"), std::string::npos);
}

TEST(PowerTest, TheJsonHoldsTheFiguresOrNull) {
  OutputOptions options;
  options.format = OutputFormat::kJson;
  const OutputModelFixture fixture = withPower(SweepPower{8, 8.44, 12.02, 0.8, 263});
  const Json document = Json::parse(writeOutput({fixture.captures, fixture.comparisons, &fixture.sweep}, options));
  EXPECT_EQ(document.at("sweep").at("power"),
            Json::parse(R"({"runs_per_side": 8, "spread_percent": 8.44, "detectable_percent": 12.02,
                            "power": 0.8, "rounds_for_threshold": 263})"));
  const OutputModelFixture unresolved = withPower(SweepPower{8, 8.44, 12.02, 0.8, std::nullopt});
  EXPECT_EQ(Json::parse(writeOutput({unresolved.captures, unresolved.comparisons, &unresolved.sweep}, options))
                .at("sweep").at("power").at("rounds_for_threshold"),
            nullptr);
  const OutputModelFixture none = withPower(std::nullopt);
  EXPECT_EQ(Json::parse(writeOutput({none.captures, none.comparisons, &none.sweep}, options)).at("sweep").at("power"),
            nullptr);
}

}  // namespace
