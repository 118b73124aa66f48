// The sweep's units that need no process: variants and presets, the
// schedule, the rounds' consistency and the profile's counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>

#include "summary/capture.h"
#include "summary/report.h"
#include "sweep/consistency.h"
#include "sweep/presets.h"
#include "sweep/profile.h"
#include "sweep/run.h"
#include "sweep/schedule.h"
#include "sweep/variant.h"
#include "sweep/variant_options.h"

namespace {

TEST(SweepScheduleTest, EachRoundRunsEveryVariantOnceAndTheOrderRotates) {
  const std::vector<PlannedRun> runs = planRuns(3, 4);
  ASSERT_EQ(runs.size(), 12u);
  const std::vector<std::vector<std::size_t>> expected{{0, 1, 2}, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}};
  for (std::size_t round = 0; round < 4; ++round)
    for (std::size_t step = 0; step < 3; ++step) {
      EXPECT_EQ(runs[round * 3 + step].round, round);
      EXPECT_EQ(runs[round * 3 + step].variant, expected[round][step]) << "round " << round << " step " << step;
    }
  // Over as many rounds as variants, each variant holds each place once.
  const std::vector<PlannedRun> square = planRuns(5, 5);
  for (std::size_t step = 0; step < 5; ++step) {
    std::set<std::size_t> atStep;
    for (std::size_t round = 0; round < 5; ++round) atStep.insert(square[round * 5 + step].variant);
    EXPECT_EQ(atStep.size(), 5u) << "place " << step;
  }
  EXPECT_TRUE(planRuns(0, 3).empty());
}

TEST(SweepVariantTest, ParsesSetsAndUnsets) {
  const VariantParse parsed = parseVariant("quiet:SDL_AUTO_UPDATE_JOYSTICKS=0,SDL_VIDEODRIVER=,A_1=x=y");
  ASSERT_TRUE(parsed.variant) << parsed.error;
  EXPECT_EQ(parsed.variant->name, "quiet");
  const std::vector<EnvironmentChange> expected{
      {"SDL_AUTO_UPDATE_JOYSTICKS", "0"}, {"SDL_VIDEODRIVER", std::nullopt}, {"A_1", "x=y"}};
  EXPECT_EQ(parsed.variant->changes, expected);
}

TEST(SweepVariantTest, RejectsMalformedText) {
  const struct {
    std::string_view text;
    const char* errorHas;
  } cases[] = {
      {"no-colon", "is not NAME:VAR=VALUE"},
      {":A=1", "is not a variant name"},
      {"a/b:A=1", "is not a variant name"},
      {"../up:A=1", "is not a variant name"},
      {"name:", "changes nothing"},
      {"name:A", "is not VAR=VALUE"},
      {"name:=1", "is not VAR=VALUE"},
      {"name:1A=1", "is not VAR=VALUE"},
      {"name:A=1,", "is not VAR=VALUE"},
      {"name:A B=1", "is not VAR=VALUE"},
      {"name:A=1;rm -rf /", nullptr},  // a value, however odd, is only a value
      // The environment would end the value there, or (on Windows) start
      // another variable.
      {std::string_view("name:A=x\0B=y", 12), "holds a NUL byte"},
  };
  for (const auto& test : cases) {
    const VariantParse parsed = parseVariant(test.text);
    if (test.errorHas == nullptr) {
      EXPECT_TRUE(parsed.variant) << test.text;
      continue;
    }
    EXPECT_FALSE(parsed.variant) << test.text;
    EXPECT_NE(parsed.error.find(test.errorHas), std::string::npos) << test.text << ": " << parsed.error;
  }
  EXPECT_FALSE(parseVariant(std::string(65, 'n') + ":A=1").variant);
  EXPECT_TRUE(parseVariant(std::string(64, 'n') + ":A=1").variant);
}

TEST(SweepVariantOptionsTest, EachOptionRepeatsAndTheCommandLineOrderHolds) {
  using Kind = VariantArgument::Kind;
  CLI::App app;
  const VariantOptions options(app);
  app.parse("--variant a:X=1 --sdl /one/libSDL2.so --variant b:Y=2 --preset pump --no-default --sdl /two/libSDL2.so "
            "--driver x11 --variants first.txt --driver wayland --preset drivers --variants second.txt",
            false);
  const std::vector<VariantArgument> expected{
      {Kind::kText, "a:X=1"},   {Kind::kSdl, "/one/libSDL2.so"}, {Kind::kText, "b:Y=2"},
      {Kind::kPreset, "pump"},  {Kind::kSdl, "/two/libSDL2.so"}, {Kind::kDriver, "x11"},
      {Kind::kFile, "first.txt"}, {Kind::kDriver, "wayland"},  {Kind::kPreset, "drivers"},
      {Kind::kFile, "second.txt"}};
  EXPECT_EQ(options.given(), expected);
  EXPECT_TRUE(options.noDefault());

  // One value an occurrence: a second is not taken as another variant.
  CLI::App strict;
  const VariantOptions one(strict);
  EXPECT_THROW(strict.parse("--variant a:X=1 b:Y=2", false), CLI::ParseError);
}

TEST(SweepVariantTest, FileSkipsCommentsAndNamesTheBadLine) {
  std::istringstream good("# hints\n\nquiet:SDL_AUTO_UPDATE_JOYSTICKS=0\r\n  x11:SDL_VIDEODRIVER=x11  \n");
  std::string error;
  const auto variants = readVariants(good, "v.txt", error);
  ASSERT_TRUE(variants) << error;
  ASSERT_EQ(variants->size(), 2u);
  EXPECT_EQ((*variants)[1].changes.front().value, "x11");

  std::istringstream bad("quiet:A=0\n\nbroken\n");
  EXPECT_FALSE(readVariants(bad, "v.txt", error));
  EXPECT_EQ(error.rfind("v.txt:3: ", 0), 0u) << error;
}

TEST(SweepVariantTest, ChangesApplyInOrderToACopyOfTheEnvironment) {
  const std::vector<std::string> base{"PATH=/bin", "SDL_VIDEODRIVER=wayland", "HOME=/root"};
  EXPECT_EQ(applyChanges(base, {{"SDL_VIDEODRIVER", "x11"}, {"HOME", std::nullopt}, {"NEW", "1"}}),
            (std::vector<std::string>{"PATH=/bin", "SDL_VIDEODRIVER=x11", "NEW=1"}));
  // A prefix of another variable's name is not that variable.
  EXPECT_EQ(applyChanges({"PATHS=1"}, {{"PATH", std::nullopt}}), std::vector<std::string>{"PATHS=1"});
}

TEST(SweepVariantTest, SdlVariantPointsTheLoaderAndSdl2CompatAtTheLibrary) {
#ifdef _WIN32
  const char* const searchPath = "PATH";
  const char* const sdl3 = "/opt/compat/SDL3.dll";
#else
  const char* const searchPath = "LD_LIBRARY_PATH";
  const char* const sdl3 = "/opt/compat/libSDL3.so.0";
#endif
  static const char* present = nullptr;
  present = sdl3;
  auto exists = [](const std::string& path) { return path == present; };
  const Variant compat = sdlVariant("/opt/compat/libSDL2-2.0.so.0", exists);
  EXPECT_TRUE(validVariantName(compat.name)) << compat.name;
  auto value = [](const Variant& variant, const std::string& name) -> std::optional<std::string> {
    const auto found = std::find_if(variant.changes.begin(), variant.changes.end(),
                                    [&](const EnvironmentChange& change) { return change.name == name; });
    return found == variant.changes.end() ? std::nullopt : found->value;
  };
  EXPECT_EQ(value(compat, "SDL_DYNAMIC_API"), "/opt/compat/libSDL2-2.0.so.0");
  EXPECT_EQ(value(compat, "SDL3_DYNAMIC_API"), sdl3);
  ASSERT_TRUE(value(compat, searchPath));
  EXPECT_EQ(value(compat, searchPath)->rfind("/opt/compat", 0), 0u);

  present = "";
  const Variant plain = sdlVariant("/opt/sdl2/libSDL2-2.0.so.0", exists);
  EXPECT_FALSE(value(plain, "SDL3_DYNAMIC_API"));
  EXPECT_EQ(value(plain, "SDL_DYNAMIC_API"), "/opt/sdl2/libSDL2-2.0.so.0");
}

TEST(SweepPresetTest, PumpHintsComeFromTheHeadersAndExplainThemselves) {
  const auto pump = presetVariants("pump", {});
  ASSERT_TRUE(pump);
  ASSERT_FALSE(pump->empty());
  std::set<std::string> names;
  for (const Variant& variant : *pump) {
    EXPECT_TRUE(validVariantName(variant.name)) << variant.name;
    EXPECT_TRUE(names.insert(variant.name).second) << variant.name;
    ASSERT_EQ(variant.changes.size(), 1u);
    EXPECT_EQ(variant.changes[0].name.rfind("SDL_", 0), 0u) << variant.changes[0].name;
    EXPECT_EQ(variant.explanation.find('\n'), std::string::npos);
    EXPECT_NE(variant.explanation.find(variant.changes[0].name), std::string::npos) << variant.explanation;
  }
  // The hint that the joystick update needs is in every SDL that the probe
  // builds with.
  EXPECT_TRUE(names.count("no-joystick-update"));
#ifndef _WIN32
  EXPECT_FALSE(names.count("no-xinput")) << "a Windows-only hint on another platform";
#endif
  const auto drivers = presetVariants("drivers", {"x11", "offscreen"});
  ASSERT_TRUE(drivers);
  ASSERT_EQ(drivers->size(), 2u);
  EXPECT_EQ((*drivers)[1].changes, (std::vector<EnvironmentChange>{{"SDL_VIDEODRIVER", "offscreen"}}));
  EXPECT_FALSE(presetVariants("Pump", {}));
}

/// A run's report from ticks at 1 MHz.
CaptureReport reportOfTicks(const std::vector<std::int64_t>& ticks) {
  CaptureTally tally("run", InvalidLines::Fail, 5, 1'000'000);
  std::uint64_t line = 0;
  for (std::int64_t value : ticks) tally.reportLine(++line, ReportFields{"", value, 0});
  std::string error;
  return *reportOf(tally, error);
}

TEST(SweepConsistencyTest, RoundsThatDifferAreUnstableAndChanceIsNot) {
  std::vector<std::int64_t> low;
  std::vector<std::int64_t> alsoLow;
  std::vector<std::int64_t> high;
  for (std::int64_t i = 0; i < 60; ++i) {
    low.push_back(1000 + i % 10);
    alsoLow.push_back(1000 + (i + 5) % 10);
    high.push_back(2000 + i % 10);
  }
  const Consistency same = checkConsistency({reportOfTicks(low), reportOfTicks(alsoLow), reportOfTicks(low)});
  ASSERT_TRUE(same.pValue);
  EXPECT_FALSE(same.unstable) << *same.pValue;
  const Consistency differ = checkConsistency({reportOfTicks(low), reportOfTicks(alsoLow), reportOfTicks(high)});
  ASSERT_TRUE(differ.pValue);
  EXPECT_TRUE(differ.unstable) << *differ.pValue;
  // One round (or rounds without lines) cannot be checked.
  EXPECT_FALSE(checkConsistency({reportOfTicks(low), reportOfTicks({})}).pValue);
}

TEST(SweepTailTest, KeepsTheLastLinesCutToTheirLongest) {
  TailLines tail(2);
  tail.feed("one\ntwo\r\nthr");
  tail.feed("ee\n" + std::string(TailLines::kLongest + 50, 'x'));
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"three", std::string(TailLines::kLongest, 'x')}));
}

TEST(SweepProfileTest, CountsLeafFramesByObjectAndFunction) {
  ProfileTally tally;
  tally.addScriptLine("     7f3502ac7fa0 xcb_poll_for_reply64 (/usr/lib/x86_64-linux-gnu/libxcb.so.1.1.0)");
  tally.addScriptLine("     7f3502cd199c [unknown] (/usr/lib/x86_64-linux-gnu/libX11.so.6.4.0)");
  tally.addScriptLine("ffffffff8a2c3b1e pvm_irq_enable ([kernel.kallsyms])");
  tally.addScriptLine("     7f3502ac7fa1 operator new(unsigned long) (/usr/lib/libstdc++.so.6)");
  tally.addScriptLine("");
  tally.addScriptLine("garbage");
  EXPECT_EQ(tally.samples, 4u);
  EXPECT_EQ(tally.byObject["libxcb.so.1.1.0"], 1u);
  EXPECT_EQ(tally.byObject["[kernel.kallsyms]"], 1u);
  EXPECT_EQ(tally.byFunction["operator new(unsigned long) (libstdc++.so.6)"], 1u);
  const std::string table = profileTables({"default", "quiet"}, {tally, ProfileTally{}}, 2);
  EXPECT_NE(table.find("libxcb.so.1.1.0"), std::string::npos) << table;
  EXPECT_NE(table.find("25.0 %"), std::string::npos) << table;
}

std::vector<UnitFigures> runsOf(const std::vector<double>& p50s) {
  std::vector<UnitFigures> figures(p50s.size());
  std::transform(p50s.begin(), p50s.end(), figures.begin(), [](double p50) { return UnitFigures{p50, p50 * 1.5}; });
  return figures;
}

TEST(RunStatesTest, FindsRunsInClearlySeparateGroups) {
  const struct {
    std::vector<double> p50s;
    bool separate;
    std::size_t lower, upper;
  } cases[] = {
      {{9100, 9150, 6700, 9080, 6720, 9120}, true, 2, 4},
      {{9100, 6700, 9080, 9120}, true, 1, 3},
      {{6500, 7000, 7600, 8200, 8800, 9500}, false, 0, 0},  // a spread, not states
      {{9100, 9110, 9090, 9105}, false, 0, 0},
      {{9100, 6700}, false, 0, 0},                          // too few to tell
  };
  for (const auto& c : cases) {
    const RunStates states = runStatesOf(runsOf(c.p50s));
    EXPECT_EQ(states.separate, c.separate) << c.p50s.front();
    if (!c.separate) continue;
    EXPECT_EQ(states.lower, c.lower);
    EXPECT_EQ(states.upper, c.upper);
    EXPECT_NEAR(states.lowerP50, 6700, 30);
  }
}

}  // namespace
