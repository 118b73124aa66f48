// The sweep's units that need no process: variants and presets, the
// schedule, how a run's end is judged, the rounds' consistency and the
// profile's counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <map>
#include <stdexcept>
#include <set>
#include <sstream>
#include <string_view>

#include "formats/profile_text.h"
#include "model/capture.h"
#include "model/consistency.h"
#include "model/report.h"
#include "sweep/inject.h"
#include "sweep/presets.h"
#include "sweep/profile.h"
#include "sweep/progress.h"
#include "sweep/pump_hints.h"
#include "sweep/run.h"
#include "sweep/schedule.h"
#include "sweep/sweep.h"
#include "sweep/sweep_output.h"
#include "sweep/variant.h"
#include "sweep/variant_options.h"
#include "tests/unit_figures.h"

namespace {

/// Each round's order of the variants in `runs`, warm-up rounds first.
std::vector<std::vector<std::size_t>> ordersOf(const std::vector<PlannedRun>& runs) {
  std::vector<std::vector<std::size_t>> orders;
  for (std::size_t index = 0; index < runs.size(); ++index) {
    // The warm-up flag is compared as well as the round because both kinds of round count from 0.
    // With one warm-up round, its runs and the first measured ones all carry round 0, and only the
    // flag tells them apart. Index 0 is tested first, so that runs[index - 1] is never read before
    // the start and orders.back() always has an order to add to.
    if (index == 0 || runs[index].round != runs[index - 1].round || runs[index].warmup != runs[index - 1].warmup)
      orders.emplace_back();
    orders.back().push_back(runs[index].variant);
  }
  return orders;
}

TEST(SweepScheduleTest, EveryRoundRunsEachVariantOnceWarmUpsFirstAndTheSeedReplaysThePlan) {
  // Four variants over 2 warm-up and 30 measured rounds make 4 * 32 = 128 runs. The seeds take in
  // both ends of the range, 0 and kLargestSeed, with an ordinary one between them.
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}, kLargestSeed}) {
    SCOPED_TRACE(seed);
    const std::vector<PlannedRun> runs = planRuns(4, 2, 30, seed);
    ASSERT_EQ(runs.size(), 4u * 32u);
    EXPECT_EQ(runs, planRuns(4, 2, 30, seed));
    for (std::size_t index = 0; index < runs.size(); ++index) {
      // Runs lie round by round, four to a round, and the measured rounds start again at 0 after
      // the warm-ups. Run 7 is in round 1, still a warm-up; run 8 is in the third round, index 2,
      // which is measured round 0.
      const std::size_t round = index / 4;
      EXPECT_EQ(runs[index].warmup, round < 2) << index;
      EXPECT_EQ(runs[index].round, round < 2 ? round : round - 2) << index;
      EXPECT_LT(runs[index].padding, kPaddingSpread) << index;
    }
    const std::vector<std::vector<std::size_t>> orders = ordersOf(runs);
    // The set hides duplicates, so the sizes matter too: 128 runs in 32 orders, each holding all
    // four variants, leave no room for a fifth entry. Each variant therefore runs exactly once a
    // round.
    ASSERT_EQ(orders.size(), 32u);
    for (const std::vector<std::size_t>& order : orders)
      EXPECT_EQ(std::set<std::size_t>(order.begin(), order.end()), (std::set<std::size_t>{0, 1, 2, 3}));
    // Drawn, not rotated: 32 rounds of 4 variants show most of the 24
    // orders, and every variant in every place.
    EXPECT_GT(std::set<std::vector<std::size_t>>(orders.begin(), orders.end()).size(), 8u);
    // This reads the orders by column: the set gathers which variants ever ran at this place. A
    // plan that kept one variant first in each round would leave a set of one here, though every
    // round on its own would still be complete.
    for (std::size_t place = 0; place < 4; ++place) {
      std::set<std::size_t> there;
      for (const std::vector<std::size_t>& order : orders) there.insert(order[place]);
      EXPECT_EQ(there.size(), 4u) << "place " << place;
    }
  }
  // Different seeds may in principle draw equal plans, but these two are fixed, so the result is
  // the same on each run of the test. With no variants there is nothing to draw, and the plan is
  // empty whatever the number of rounds.
  EXPECT_NE(planRuns(4, 2, 30, 1), planRuns(4, 2, 30, 2));
  EXPECT_TRUE(planRuns(0, 1, 3, 1).empty());
}

TEST(SweepScheduleTest, TheSameSeedDrawsTheSameOrderOnEveryStandardLibrary) {
  // The engine's numbers are the standard's own; the draws over them are
  // the sweep's, so a seed names one plan wherever it is replayed.
  const std::vector<PlannedRun> runs = planRuns(3, 1, 2, 42);
  // Nine runs are 3 variants over 1 warm-up and 2 measured rounds, so the expected list reads in
  // threes: 1 2 0, then 1 0 2, then 2 0 1. The values are pinned on purpose: a change to how
  // planRuns draws, or to the order of its draws, makes a seed noted earlier replay another plan.
  // std::shuffle and std::uniform_int_distribution may differ between standard libraries, so draws
  // made with them could not be pinned like this.
  const std::vector<std::size_t> variants{runs[0].variant, runs[1].variant, runs[2].variant, runs[3].variant,
                                          runs[4].variant, runs[5].variant, runs[6].variant, runs[7].variant,
                                          runs[8].variant};
  const std::vector<std::size_t> padding{runs[0].padding, runs[1].padding, runs[2].padding};
  EXPECT_EQ(variants, (std::vector<std::size_t>{1, 2, 0, 1, 0, 2, 2, 0, 1}));
  EXPECT_EQ(padding, (std::vector<std::size_t>{2826, 846, 2389}));
}

TEST(SweepScheduleTest, EveryRunsEnvironmentMeasuresOneLengthPlusItsDrawnPart) {
  const std::vector<std::string> base{"HOME=/home/u", "POLLMETER_PAD=left-over", "PATH=/bin"};
  // The three environments differ in length: one as it is, one with two variables more and one
  // without HOME. Each still carries the filler left over in the base, which must neither count
  // towards the common length nor survive beside the new one.
  const std::vector<std::vector<std::string>> environments{
      base, applyChanges(base, {{"SDL_AUTO_UPDATE_JOYSTICKS", "0"}, {"SDL_JOYSTICK_HIDAPI", "0"}}),
      applyChanges(base, {{"HOME", std::nullopt}})};
  // The second environment is the longest, so it sets the length. Its left-over entry takes 23
  // bytes and an empty filler 14, so the result is its size less the 9 bytes of "left-over".
  const std::size_t length = paddedLength(environments);
  // The longest without its left-over filler, with an empty one.
  EXPECT_EQ(length, environmentBytes(environments[1]) - std::string("POLLMETER_PAD=left-over").size() +
                        std::string("POLLMETER_PAD=").size());
  for (const std::vector<std::string>& environment : environments)
    for (const std::size_t padding : {std::size_t{0}, std::size_t{1}, kPaddingSpread - 1}) {
      // The filler makes up whatever an environment lacks to the common length, plus the run's own
      // padding. The longest one at padding 0 gets an empty filler, while the one without HOME
      // gets an x for each byte it is short. The paddings tried are the two smallest and the
      // largest that planRuns may draw.
      const std::vector<std::string> padded = padEnvironment(environment, length, padding);
      EXPECT_EQ(environmentBytes(padded), length + padding);
      EXPECT_EQ(std::count_if(padded.begin(), padded.end(),
                              [](const std::string& entry) { return entry.starts_with("POLLMETER_PAD="); }),
                1);
      // The filler must be the last entry, and its value, read from just after the equals sign,
      // nothing but x. An empty value passes as well, since a search that begins at the end of the
      // string finds nothing.
      EXPECT_EQ(padded.back().find_first_not_of('x', std::string("POLLMETER_PAD=").size()), std::string::npos);
    }
}

TEST(SweepPlanTest, ThePlanCountsInTheSingularOrPluralAndShowsNamesEscaped) {
  const struct {
    std::size_t variants;
    std::size_t rounds;
    const char* heading;
  } cases[] = {
      {1, 1, "pollmeter-sweep: 1 run of 2 s, 1 round of 1 variant, at least 2 s in all:\n"},
      {2, 3, "pollmeter-sweep: 6 runs of 2 s, 3 rounds of 2 variants, at least 12 s in all:\n"},
  };
  // The time is runs times length: 2 variants in 3 rounds of 2 s each give 6 runs and 12 s. It is
  // called a least time because the runs' start-ups and ends are not in it.
  for (const auto& c : cases) {
    SweepOptions options;
    options.limits.length = std::chrono::seconds(2);
    options.rounds = c.rounds;
    // Each name holds a raw ESC byte, which the plan must print as the four characters \x1b so
    // that a name cannot steer the terminal. The digit is joined on at run time; inside the
    // literal it would be read as one more hex digit of the escape.
    for (std::size_t index = 0; index < c.variants; ++index)
      options.variants.push_back({"v\x1b" + std::to_string(index), {}, ""});
    // The seed is part of the expectation. With two variants, the text looked for below holds only
    // when the first round's draw starts with variant 0, as it does for seed 4; another seed may
    // begin with variant 1.
    options.seed = 4;
    const std::string plan = planText(options);
    EXPECT_TRUE(plan.starts_with(c.heading)) << plan;
    EXPECT_NE(plan.find("  seed 4: --seed 4 replays this order\n  round 1: v\\x1b0"), std::string::npos) << plan;
  }
}

TEST(SweepPlanTest, ThePlanShowsEachRoundInTheOrderItsSeedDrewAndTheSeedThatReplaysIt) {
  // The warm-up counts as a run but not as a round: 3 variants over 1 + 2 rounds are 9 runs and 9
  // s, while the heading says 2 rounds. Warm-up and measured rounds are each numbered from 1 in
  // the text, though the plan counts both from 0.
  SweepOptions options;
  options.limits.length = std::chrono::seconds(1);
  options.variants = {{"a", {}, ""}, {"b", {}, ""}, {"c", {}, ""}};
  options.warmup = 1;
  options.rounds = 2;
  options.seed = 42;
  // planRuns(3, 1, 2, 42) draws 1 2 0, then 1 0 2, then 2 0 1.
  EXPECT_EQ(planText(options),
            "pollmeter-sweep: 9 runs of 1 s, 2 rounds of 3 variants after 1 warm-up round, at least 9 s in all:\n"
            "  seed 42: --seed 42 replays this order\n"
            "  warm-up 1: b c a\n"
            "  round 1: b a c\n"
            "  round 2: c a b\n");
}

TEST(SweepVariantTest, ParsesSetsAndUnsets) {
  std::string error;
  // Three forms in one text: a plain value, an empty one, which unsets the variable and does not
  // set it to an empty string, and a value that itself holds an equals sign. Only the first equals
  // sign divides name from value, so A_1=x=y gives A_1 the value x=y.
  const std::optional<Variant> parsed = parseVariant("quiet:SDL_AUTO_UPDATE_JOYSTICKS=0,SDL_VIDEODRIVER=,A_1=x=y", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->name, "quiet");
  const std::vector<EnvironmentChange> expected{
      {"SDL_AUTO_UPDATE_JOYSTICKS", "0"}, {"SDL_VIDEODRIVER", std::nullopt}, {"A_1", "x=y"}};
  EXPECT_EQ(parsed->changes, expected);
}

TEST(SweepVariantTest, RejectsMalformedText) {
  // A row whose errorHas is null must parse; every other row must fail with that piece in its
  // message. The NUL row gives its length of 12 because a string_view made from the bare literal
  // would end at the NUL, leaving name:A=x, which is valid.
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
    std::string error;
    const std::optional<Variant> parsed = parseVariant(test.text, error);
    if (test.errorHas == nullptr) {
      EXPECT_TRUE(parsed) << test.text;
      continue;
    }
    EXPECT_FALSE(parsed) << test.text;
    EXPECT_NE(error.find(test.errorHas), std::string::npos) << test.text << ": " << error;
  }
  std::string error;
  // A name may be up to 64 characters long: 65 is refused and 64 taken, which pins the limit from
  // both sides.
  EXPECT_FALSE(parseVariant(std::string(65, 'n') + ":A=1", error));
  EXPECT_TRUE(parseVariant(std::string(64, 'n') + ":A=1", error));
}

TEST(SweepVariantOptionsTest, EachOptionRepeatsAndTheCommandLineOrderHolds) {
  using Kind = VariantArgument::Kind;
  CLI::App app;
  // The options are registered on the parser by the constructor and filled by its parse, so the
  // object must be built before the parse and read after it. The false given to parse says that
  // the string starts with the first argument and not with the program's name.
  const VariantOptions options(app);
  app.parse("--variant a:X=1 --sdl /one/libSDL2.so --variant b:Y=2 --preset pump --no-default --sdl /two/libSDL2.so "
            "--driver x11 --variants first.txt --driver wayland --preset drivers --variants second.txt",
            false);
  const std::vector<VariantArgument> expected{
      {Kind::kText, "a:X=1"},   {Kind::kSdl, "/one/libSDL2.so"}, {Kind::kText, "b:Y=2"},
      {Kind::kPreset, "pump"},  {Kind::kSdl, "/two/libSDL2.so"}, {Kind::kDriver, "x11"},
      {Kind::kFile, "first.txt"}, {Kind::kDriver, "wayland"},  {Kind::kPreset, "drivers"},
      {Kind::kFile, "second.txt"}};
  // All five kinds of option go into one list, in the order of the command line. A list for each
  // option would keep the order among the --sdl values, say, but lose that the first of them stood
  // between the two --variant values.
  EXPECT_EQ(options.given(), expected);
  EXPECT_TRUE(options.noDefault());

  // One value an occurrence: a second is not taken as another variant.
  CLI::App strict;
  const VariantOptions one(strict);
  // Were --variant to take several values, b:Y=2 would pass as a second variant. As it takes one,
  // the rest is an argument the parser has no place for, and that is an error.
  EXPECT_THROW(strict.parse("--variant a:X=1 b:Y=2", false), CLI::ParseError);
}

TEST(SweepVariantTest, FileSkipsCommentsAndNamesTheBadLine) {
  // The input has a comment, an empty line, a line ended by CR LF and one with blanks around it.
  // Two variants must come out of it, and the last value must be x11 without the trailing blanks.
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
  // A variable that exists is changed where it stands, one with no value is dropped, and a new one
  // goes to the end. The base is left as it was, so each variant can start from the same
  // environment.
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
  // The check for a file is passed in, so no library needs to be installed for this test. The
  // lambda reads a static variable, which needs no capture, and so its answer changes when present
  // is pointed elsewhere between the two calls. present must not be null when the lambda runs,
  // since it is compared as a string.
  auto exists = [](const std::string& path) { return path == present; };
  const Variant compat = sdlVariant("/opt/compat/libSDL2-2.0.so.0", exists);
  EXPECT_TRUE(validVariantName(compat.name)) << compat.name;
  // The result is empty both when the variant does not touch the variable and when it unsets it.
  // The checks below need no more than that, as they ask for a value or for none.
  auto value = [](const Variant& variant, const std::string& name) -> std::optional<std::string> {
    const auto found = std::find_if(variant.changes.begin(), variant.changes.end(),
                                    [&](const EnvironmentChange& change) { return change.name == name; });
    return found == variant.changes.end() ? std::nullopt : found->value;
  };
  EXPECT_EQ(value(compat, "SDL_DYNAMIC_API"), "/opt/compat/libSDL2-2.0.so.0");
  // The SDL 3 library looked for lies in the same directory as the SDL 2 library given, under the
  // platform's own file name. When it is there, SDL3_DYNAMIC_API must name it, so that sdl2-compat
  // is measured on the SDL 3 beside it and not on one installed elsewhere.
  EXPECT_EQ(value(compat, "SDL3_DYNAMIC_API"), sdl3);
  ASSERT_TRUE(value(compat, searchPath));
  // The library's directory must come first in the search path, ahead of anything that may follow
  // it. Only the beginning is compared, so what comes after may depend on the environment of the
  // test.
  EXPECT_EQ(value(compat, searchPath)->rfind("/opt/compat", 0), 0u);

  present = "";
  const Variant plain = sdlVariant("/opt/sdl2/libSDL2-2.0.so.0", exists);
  EXPECT_FALSE(value(plain, "SDL3_DYNAMIC_API"));
  EXPECT_EQ(value(plain, "SDL_DYNAMIC_API"), "/opt/sdl2/libSDL2-2.0.so.0");
}

/// A variant as "NAME:VAR=VALUE[,VAR=VALUE...]", the form --variant takes.
std::string variantText(const Variant& variant) {
  // The colon at the end of the text marks that no change has been written yet, so the first goes
  // without a comma. This holds as long as no value ends in a colon. A change that unsets is
  // written as VAR=, which parseVariant reads as an unset again.
  std::string text = variant.name + ":";
  for (const EnvironmentChange& change : variant.changes)
    text += (text.back() == ':' ? "" : ",") + change.name + "=" + change.value.value_or("");
  return text;
}

TEST(SweepPresetTest, PumpFollowsTheProbesSdlPlatformAndDriver) {
  // These versions lie on both sides of the table's limits: 2.26.5 is older than the 2.32 that
  // some hints ask for, 2.32.10 is not. Through sdl2-compat the version given is that of the SDL 3
  // underneath, although the program uses SDL 2's names.
  constexpr SdlVersion k226{2, 26, 5};
  constexpr SdlVersion k232{2, 32, 10};
  constexpr SdlVersion k34{3, 4, 14};
  using enum SdlApi;
  using enum TargetOs;
  // The variants are compared as a whole, so a row that is missing, extra or out of order fails
  // the case. The notes are looser: each piece must be found in some note, further notes are
  // accepted, and an empty list asks for nothing. When the hint table gains a row, each target it
  // applies to needs that row here, at its place in the table.
  const struct {
    const char* label;
    SdlTarget target;
    std::vector<std::string> variants;  ///< in the table's order
    std::vector<std::string> notesHave;  ///< a piece of some note each
  } cases[] = {
      {"2.26 on X11",
       {kSdl2, k226, kLinux, "x11"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "screensaver-allowed:SDL_VIDEO_ALLOW_SCREENSAVER=1", "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {"left out SDL_HIDAPI_DISABLE_LIBUSB=1: SDL 2.26.5 is older than 2.32"}},
      {"2.26 on Wayland, the driver asked for in capitals",
       {kSdl2, k226, kLinux, "Wayland"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "no-libdecor:SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0", "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {}},
      {"2.32 on X11",
       {kSdl2, k232, kLinux, "x11"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "screensaver-allowed:SDL_VIDEO_ALLOW_SCREENSAVER=1", "no-hidapi-libusb:SDL_HIDAPI_DISABLE_LIBUSB=1",
        "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {}},
      {"2.32 on Wayland",
       {kSdl2, k232, kLinux, "wayland"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "no-libdecor:SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0", "no-hidapi-libusb:SDL_HIDAPI_DISABLE_LIBUSB=1",
        "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {}},
      // sdl2-compat hands the SDL 2 names of HIDAPI's variables on to SDL 3;
      // XInput2's has no SDL 2 name and reaches SDL 3 as it is.
      {"3.4 through sdl2-compat on X11",
       {kSdl2Compat, k34, kLinux, "x11"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "screensaver-allowed:SDL_VIDEO_ALLOW_SCREENSAVER=1", "no-xinput2:SDL_VIDEO_X11_XINPUT2=0",
        "no-hidapi-libusb:SDL_HIDAPI_DISABLE_LIBUSB=1", "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {}},
      {"3.4 through sdl2-compat on Wayland",
       {kSdl2Compat, k34, kLinux, "wayland"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "no-libdecor:SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0", "no-hidapi-libusb:SDL_HIDAPI_DISABLE_LIBUSB=1",
        "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {}},
      {"native 3.4 on X11",
       {kSdl3, k34, kLinux, "x11"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "screensaver-allowed:SDL_VIDEO_ALLOW_SCREENSAVER=1", "no-xinput2:SDL_VIDEO_X11_XINPUT2=0",
        "no-hidapi-libusb:SDL_HIDAPI_LIBUSB=0", "no-hidapi-udev:SDL_HIDAPI_UDEV=0"},
       {}},
      {"native 3.4 on Wayland",
       {kSdl3, k34, kLinux, "wayland"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "no-libdecor:SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0", "no-hidapi-libusb:SDL_HIDAPI_LIBUSB=0",
        "no-hidapi-udev:SDL_HIDAPI_UDEV=0"},
       {}},
      // No driver asked for: SDL chooses, so the hints of every driver here.
      {"native 3.4 on Linux, SDL's own choice of driver",
       {kSdl3, k34, kLinux, ""},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "screensaver-allowed:SDL_VIDEO_ALLOW_SCREENSAVER=1", "no-xinput2:SDL_VIDEO_X11_XINPUT2=0",
        "no-libdecor:SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0", "no-hidapi-libusb:SDL_HIDAPI_LIBUSB=0",
        "no-hidapi-udev:SDL_HIDAPI_UDEV=0"},
       {}},
      // A version not known reads as the newest: a hint it lacks measures nothing.
      {"SDL 2 of unknown version on X11",
       {kSdl2, {}, kLinux, "x11"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "screensaver-allowed:SDL_VIDEO_ALLOW_SCREENSAVER=1", "no-hidapi-libusb:SDL_HIDAPI_DISABLE_LIBUSB=1",
        "no-hidapi-udev:SDL_HIDAPI_JOYSTICK_DISABLE_UDEV=1"},
       {}},
      {"2.26 on Windows",
       {kSdl2, k226, kWindows, "windows"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "no-rawinput:SDL_JOYSTICK_RAWINPUT=0", "no-xinput:SDL_XINPUT_ENABLED=0",
        "no-directinput:SDL_DIRECTINPUT_ENABLED=0", "joystick-thread:SDL_JOYSTICK_THREAD=1"},
       {"left out SDL_JOYSTICK_WGI=0: SDL 2.26.5 is older than 2.32"}},
      {"2.32 on Windows",
       {kSdl2, k232, kWindows, ""},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0",
        "no-rawinput:SDL_JOYSTICK_RAWINPUT=0", "no-wgi:SDL_JOYSTICK_WGI=0", "no-xinput:SDL_XINPUT_ENABLED=0",
        "no-directinput:SDL_DIRECTINPUT_ENABLED=0", "joystick-thread:SDL_JOYSTICK_THREAD=1"},
       {}},
      // SDL 3.4 has the joystick thread on and RAWINPUT, WGI, GameInput's
      // controllers and keyboards and raw keyboards off by default: those
      // variants measure the other way.
      {"native 3.4 on Windows",
       {kSdl3, k34, kWindows, "windows"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0", "rawinput:SDL_JOYSTICK_RAWINPUT=1",
        "wgi:SDL_JOYSTICK_WGI=1", "no-xinput:SDL_XINPUT_ENABLED=0", "no-directinput:SDL_JOYSTICK_DIRECTINPUT=0",
        "no-joystick-thread:SDL_JOYSTICK_THREAD=0", "gameinput:SDL_JOYSTICK_GAMEINPUT=1",
        "no-gameinput-raw:SDL_JOYSTICK_GAMEINPUT_RAW=0", "windows-gameinput:SDL_WINDOWS_GAMEINPUT=1",
        "raw-keyboard:SDL_WINDOWS_RAW_KEYBOARD=1", "no-device-hotplug:SDL_WINDOWS_DETECT_DEVICE_HOTPLUG=0"},
       {"no-joystick-thread (SDL_JOYSTICK_THREAD=0) turned around: SDL_JOYSTICK_THREAD=1 is already SDL 3.4.14's "
        "default",
        "rawinput (SDL_JOYSTICK_RAWINPUT=1) turned around"}},
      // DirectInput's SDL 2 name, which sdl2-compat renames for SDL 3.
      {"3.4 through sdl2-compat on Windows",
       {kSdl2Compat, k34, kWindows, "windows"},
       {"no-joystick-update:SDL_AUTO_UPDATE_JOYSTICKS=0", "no-sensor-update:SDL_AUTO_UPDATE_SENSORS=0",
        "no-hidapi:SDL_JOYSTICK_HIDAPI=0", "no-poll-sentinel:SDL_POLL_SENTINEL=0", "rawinput:SDL_JOYSTICK_RAWINPUT=1",
        "wgi:SDL_JOYSTICK_WGI=1", "no-xinput:SDL_XINPUT_ENABLED=0", "no-directinput:SDL_DIRECTINPUT_ENABLED=0",
        "no-joystick-thread:SDL_JOYSTICK_THREAD=0", "gameinput:SDL_JOYSTICK_GAMEINPUT=1",
        "no-gameinput-raw:SDL_JOYSTICK_GAMEINPUT_RAW=0", "windows-gameinput:SDL_WINDOWS_GAMEINPUT=1",
        "raw-keyboard:SDL_WINDOWS_RAW_KEYBOARD=1", "no-device-hotplug:SDL_WINDOWS_DETECT_DEVICE_HOTPLUG=0"},
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    std::string error;
    // The two empty arguments are the drivers the caller names, which the pump preset has no use
    // for here, and the driver SDL chose, here unknown. The driver asked for is part of the
    // target.
    const std::optional<Preset> preset = presetVariants("pump", test.target, {}, {}, error);
    ASSERT_TRUE(preset) << error;
    std::vector<std::string> texts;
    std::transform(preset->variants.begin(), preset->variants.end(), std::back_inserter(texts), variantText);
    EXPECT_EQ(texts, test.variants);
    // Each pump variant must have at least one change, and the first must set a value, since both
    // are read here without a check. For no-hidapi the explanation has to begin with
    // "SDL_JOYSTICK_HIDAPI=0:"; a variant with its value flipped has ", turned around (" after the
    // change instead. It must stay on one line.
    for (const Variant& variant : preset->variants) {
      // The explanation leads with the change it explains, and says when it
      // measures the other way.
      const std::string change = variant.changes.front().name + "=" + *variant.changes.front().value;
      EXPECT_TRUE(variant.explanation.rfind(change + ":", 0) == 0 ||
                  variant.explanation.rfind(change + ", turned around (", 0) == 0)
          << variant.explanation;
      EXPECT_EQ(variant.explanation.find('\n'), std::string::npos);
    }
    for (const std::string& piece : test.notesHave)
      EXPECT_TRUE(std::any_of(preset->notes.begin(), preset->notes.end(),
                              [&](const std::string& note) { return note.find(piece) != std::string::npos; }))
          << piece;
  }
}

TEST(SweepPresetTest, WithNoDriverAskedForTheRowsOfADriverSdlDidNotChooseAreLeftOut) {
  using Names = std::set<std::string>;
  // The driver asked for comes first, then the one SDL chose, and with neither known the rows of
  // every driver are offered. The third case has the two disagree: wayland was asked for, so its
  // row stays although x11 is given as chosen.
  const struct {
    const char* asked;
    const char* chosen;
    Names driverRows;  ///< the rows of one video driver offered
    std::vector<std::string> notesHave;
  } cases[] = {
      {"", "x11", {"screensaver-allowed"},
       {"left out no-libdecor (SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0): it changes only SDL's wayland video driver, and "
        "SDL chose x11 here"}},
      {"", "wayland", {"no-libdecor"}, {"left out screensaver-allowed (SDL_VIDEO_ALLOW_SCREENSAVER=1)"}},
      // The driver asked for decides; the one chosen then is that one.
      {"wayland", "x11", {"no-libdecor"}, {}},
      // Not known: every driver's rows, as SDL might choose any.
      {"", "", {"screensaver-allowed", "no-libdecor"}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.asked) + "/" + test.chosen);
    std::string error;
    const std::optional<Preset> preset =
        presetVariants("pump", {SdlApi::kSdl2, {2, 32, 10}, TargetOs::kLinux, test.asked}, {}, test.chosen, error);
    ASSERT_TRUE(preset) << error;
    Names offered;
    // On SDL 2.32 these are the two rows tied to one video driver. The X11 row no-xinput2 would be
    // a third, but the table above offers it only with SDL 3.4. A new row of this kind has to be
    // added to this condition, or the test will not notice it.
    for (const Variant& variant : preset->variants)
      if (variant.name == "screensaver-allowed" || variant.name == "no-libdecor") offered.insert(variant.name);
    EXPECT_EQ(offered, test.driverRows);
    // Every other row stays.
    EXPECT_TRUE(std::any_of(preset->variants.begin(), preset->variants.end(),
                            [](const Variant& variant) { return variant.name == "no-joystick-update"; }));
    for (const std::string& piece : test.notesHave)
      EXPECT_TRUE(std::any_of(preset->notes.begin(), preset->notes.end(),
                              [&](const std::string& note) { return note.find(piece) != std::string::npos; }))
          << piece;
  }
}

TEST(SweepPresetTest, TurnedAroundAndLeftOutHintsSayWhy) {
  // A row whose value is the default of SDL 3 only, one with a name for the
  // other way and one without.
  std::string error;
  // The first row has SDL 2's default at 0 and SDL 3's at 1, with a value of 1, so it measures
  // something on SDL 2 and nothing on SDL 3 unless it is flipped. Its "turned" entry gives the
  // name to use then. The second row has no such name and no SDL 2 form.
  const std::optional<std::vector<PumpHint>> parsed = parsePumpHints(R"({"hints": [
    {"variant": "no-thread", "turned": "thread", "os": ["windows"], "explanation": "work off the pump",
     "sdl2": {"name": "T", "value": "1", "default": "0", "file": "t.c", "function": "f", "documented": true,
              "since": "2.26"},
     "sdl3": {"name": "T3", "value": "1", "default": "1", "file": "t.c", "function": "f", "documented": true},
     "compat": {"name": "T", "value": "1"}},
    {"variant": "no-other", "os": ["windows"], "explanation": "other work",
     "sdl2": null,
     "sdl3": {"name": "O", "value": "0", "default": "0", "file": "o.c", "function": "g", "documented": false},
     "compat": {"name": "O", "value": "0"}}]})", error);
  ASSERT_TRUE(parsed) << error;
  const std::vector<PumpHint>& hints = *parsed;
  // The value 1 differs from SDL 2's default 0, so the first row is offered as it stands. The
  // second has null for SDL 2 and drops out without a note: the hint does not exist there, so
  // there is nothing to explain.
  const Preset sdl2 = pumpPreset(hints, {SdlApi::kSdl2, {2, 32, 10}, TargetOs::kWindows, ""});
  ASSERT_EQ(sdl2.variants.size(), 1u);
  EXPECT_EQ(sdl2.variants[0], (Variant{"no-thread", {{"T", "1"}}, "T=1: work off the pump"}));
  EXPECT_TRUE(sdl2.notes.empty());

  // Both rows now name SDL 3's own default. The first is flipped from T3=1 to T3=0 and takes the
  // name "thread"; the second has no name for the other way and is left out. Each leaves a note,
  // in the order of the table.
  const Preset sdl3 = pumpPreset(hints, {SdlApi::kSdl3, {3, 4, 14}, TargetOs::kWindows, ""});
  ASSERT_EQ(sdl3.variants.size(), 1u);
  EXPECT_EQ(sdl3.variants[0].name, "thread");
  EXPECT_EQ(sdl3.variants[0].changes, (std::vector<EnvironmentChange>{{"T3", "0"}}));
  EXPECT_EQ(sdl3.variants[0].explanation,
            "T3=0, turned around (T3=1 is SDL 3.4.14's default): undoes what the default takes away: "
            "work off the pump");
  EXPECT_EQ(sdl3.notes, (std::vector<std::string>{"thread (T3=0) turned around: T3=1 is already SDL 3.4.14's default",
                                                  "left out O=0: already SDL 3.4.14's default"}));
  // Under sdl2-compat the variable is the SDL 2 program's, the default SDL 3's.
  const Preset compat = pumpPreset(hints, {SdlApi::kSdl2Compat, {3, 4, 14}, TargetOs::kWindows, ""});
  // Two columns work together here: the name T comes from the compat entry, while the default of 1
  // that flips the value comes from the sdl3 entry. Taking both from the SDL 2 entry would leave
  // T=1, which SDL 3 does already.
  ASSERT_EQ(compat.variants.size(), 1u);
  EXPECT_EQ(compat.variants[0].changes, (std::vector<EnvironmentChange>{{"T", "0"}}));
  EXPECT_TRUE(pumpPreset(hints, {SdlApi::kSdl3, {3, 4, 14}, TargetOs::kLinux, ""}).variants.empty());
}

TEST(SweepPresetTest, AMalformedTableNamesItsRow) {
  // Each row has one fault and is placed after a good row, so the message must say row 2: rows are
  // counted from 1, and the good one must pass first. The second string is the piece of the
  // message that tells the faults apart.
  const struct {
    const char* row;
    const char* errorHas;
  } cases[] = {
      {R"({"variant": "a b", "os": [], "explanation": "", "sdl2": null, "sdl3": null, "compat": null})",
       "is not a variant name"},
      {R"({"variant": "v", "os": ["macos"], "explanation": "", "sdl2": null, "sdl3": null, "compat": null})",
       "unknown os"},
      {R"({"variant": "v", "os": [], "explanation": "", "sdl3": null, "compat": null})", "sdl2"},
      {R"({"variant": "v", "os": [], "explanation": "", "sdl2": {"name": "N", "value": "off", "default": null,
          "file": "f.c", "function": "f", "documented": true, "since": "2.26"}, "sdl3": null, "compat": null})",
       "neither"},
      {R"({"variant": "v", "os": [], "explanation": "", "sdl2": {"name": "N", "value": "0", "default": null,
          "file": "f.c", "function": "f", "documented": true, "since": "2.x"}, "sdl3": null, "compat": null})",
       "is not MAJOR.MINOR"},
      {R"({"variant": "v", "os": [], "explanation": "", "sdl2": null, "sdl3": {"name": "N", "value": "0",
          "default": "1", "file": "f.c", "function": "f", "documented": true}, "compat": null})",
       "sdl3 without compat"},
  };
  const std::string good =
      R"({"variant": "first", "os": [], "explanation": "", "sdl2": null, "sdl3": null, "compat": null})";
  for (const auto& test : cases) {
    std::string error;
    EXPECT_FALSE(parsePumpHints(std::string(R"({"hints": [)") + good + "," + test.row + "]}", error)) << test.row;
    EXPECT_NE(error.find("row 2 ("), std::string::npos) << error;
    EXPECT_NE(error.find(test.errorHas), std::string::npos) << error;
  }
  // Not a table at all, or not JSON: said so, not thrown.
  for (const char* text : {"[]", "{\"hints\": [", "{\"hints\": [1]}"}) {
    std::string error;
    EXPECT_FALSE(parsePumpHints(text, error)) << text;
    EXPECT_NE(error.find("pump hints"), std::string::npos) << error;
  }
}

TEST(SweepPresetTest, DriversAreTheCallersAndUnknownNamesNone) {
  const SdlTarget target;
  std::string error;
  // A default target is enough, as the variants come from the names passed in: one for each
  // driver, in the order given, each setting SDL_VIDEODRIVER. The preset's own name is matched
  // exactly, so "Pump" is unknown, whereas a driver asked for as "Wayland" is recognised.
  const auto drivers = presetVariants("drivers", target, {"x11", "offscreen"}, {}, error);
  ASSERT_TRUE(drivers) << error;
  ASSERT_EQ(drivers->variants.size(), 2u);
  EXPECT_EQ(drivers->variants[1].changes, (std::vector<EnvironmentChange>{{"SDL_VIDEODRIVER", "offscreen"}}));
  EXPECT_FALSE(presetVariants("Pump", target, {}, {}, error));
  EXPECT_EQ(error, "--preset: unknown preset \"Pump\" (known: pump, drivers)");
}

TEST(SweepProgressTest, TheTimeLeftIsTheRunsToComeAtTheMeanOfThoseDone) {
  using std::chrono::milliseconds;
  const milliseconds length{2000};
  const milliseconds allowance{1000};
  // With nothing done, 4 runs at 2000 + 1000 ms give 12000, less the time the current run has
  // taken. With 2 done in 10000 ms the mean is 5000, so the 2 to come need 10000; a current run at
  // 1000 leaves 9000. One at 8000 is counted as 5000 and leaves 5000, the whole of the run after
  // it.
  const struct {
    std::size_t runs, done;
    milliseconds doneTime, current, left;
  } cases[] = {
      // Before any run has ended: each at its length and the allowance.
      {4, 0, milliseconds{0}, milliseconds{0}, milliseconds{12000}},
      {4, 0, milliseconds{0}, milliseconds{1000}, milliseconds{11000}},
      // Then at the mean of those done, start-ups and ends included.
      {4, 2, milliseconds{10000}, milliseconds{1000}, milliseconds{9000}},
      // A run longer than the mean counts as the mean: never below the
      // runs after it.
      {4, 2, milliseconds{10000}, milliseconds{8000}, milliseconds{5000}},
      {4, 4, milliseconds{20000}, milliseconds{0}, milliseconds{0}},
  };
  for (const auto& test : cases)
    EXPECT_EQ(sweepTimeLeft(test.runs, test.done, test.doneTime, test.current, length, allowance), test.left)
        << test.runs << " runs, " << test.done << " done";
  // Seconds are rounded up, so that a line never says 0 s while time is left: 59001 ms becomes 60
  // s and is shown as 1 min 00 s. At 62 minutes the text turns to hours and minutes and drops the
  // seconds. A time below zero reads as 0 s.
  const struct {
    long long ms;
    const char* text;
  } texts[] = {{0, "0 s"}, {1, "1 s"}, {59'000, "59 s"}, {59'001, "1 min 00 s"}, {125'000, "2 min 05 s"},
               {3'720'000, "1 h 02 min"}, {-5, "0 s"}};
  for (const auto& test : texts) EXPECT_EQ(timeLeftText(milliseconds{test.ms}), test.text) << test.ms;
}

TEST(SweepProgressTest, TheLineNamesTheRoundTheRunTheTimeLeftAndTheLastP50OnlyWhenEnabled) {
  // Run and round are passed counting from 0 and shown from 1: run 6 in round 2 reads "round 3 of
  // 20, run 7 of 140". The last field names a second variant running beside the first, which turns
  // "run" into "duet" and puts both names in the brackets. Without a last result the line ends
  // after the time left.
  EXPECT_EQ(progressText({6, 2, 20, false, "no-hidapi", std::nullopt}, 140, std::chrono::milliseconds{95'000},
                         "default p50 0.0123 ms"),
            "round 3 of 20, run 7 of 140 (no-hidapi), 1 min 35 s left; last: default p50 0.0123 ms");
  EXPECT_EQ(progressText({0, 0, 1, true, "default", std::nullopt}, 4, std::chrono::milliseconds{9'000}, std::nullopt),
            "warm-up 1 of 1, run 1 of 4 (default), 9 s left");
  EXPECT_EQ(progressText({4, 4, 12, false, "no-hidapi", "default"}, 12, std::chrono::milliseconds{9'000},
                         "no-hidapi p50 0.0123 ms"),
            "round 5 of 12, duet 5 of 12 (no-hidapi with default), 9 s left; last: no-hidapi p50 0.0123 ms");
  for (const bool enabled : {false, true}) {
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    {
      // The inner block matters: the progress object must be destroyed before the file is read,
      // because its destructor writes the sequence that clears the line. The p50 handed to ended
      // belongs to the run last started and shows up on the next run's line, which is why two runs
      // are started.
      SweepProgress progress(enabled, err, 2, std::chrono::milliseconds{1000});
      progress.starting({0, 0, 1, false, "default", std::nullopt});
      progress.ended(0.5);
      progress.starting({1, 0, 1, false, "quiet\x1b", std::nullopt});
    }
    std::rewind(err);
    std::string written;
    // The character is kept as an int so that EOF stays distinct from a byte of value 255.
    for (int c; (c = std::fgetc(err)) != EOF;) written += static_cast<char>(c);
    (void)std::fclose(err);
    if (!enabled) {
      EXPECT_EQ(written, "");
      continue;
    }
    // The checks stop before the time left, which depends on how fast the test runs. Each line
    // starts with a carriage return and ends with ESC [K, which erases to the end of the line, so
    // a shorter text leaves nothing of a longer one behind.
    EXPECT_EQ(written.rfind("\rpollmeter-sweep: round 1 of 1, run 1 of 2 (default), ", 0), 0u) << written;
    EXPECT_NE(written.find("run 2 of 2 (quiet\\x1b), "), std::string::npos) << written;
    EXPECT_NE(written.find("; last: default p50 0.5000 ms\x1b[K"), std::string::npos) << written;
    // Taken off the terminal at the end, so that the output starts a clean line.
    EXPECT_TRUE(written.ends_with("\r\x1b[K")) << written;
  }
}

/// A run's report from ticks at 1 MHz.
CaptureReport reportOfTicks(const std::vector<std::int64_t>& ticks) {
  // At 1,000,000 ticks a second, a value of 1000 is 1 ms. Lines are numbered from 1. The report is
  // dereferenced unchecked, so it must exist even for an empty list, which the consistency test
  // passes in as a round without lines.
  CaptureTally tally("run", InvalidLines::Fail, 5, 1'000'000);
  std::uint64_t line = 0;
  for (std::int64_t value : ticks) tally.reportLine(++line, ReportFields{"", value, 0});
  std::string error;
  return *reportOf(tally, error);
}

TEST(SweepInjectTest, ParsesKindAndRateWithinTheirBounds) {
  struct Case {
    const char* text;
    std::optional<Injection> parsed;
  };
  // The bounds are inclusive, 300 for keys and 1000000 for the wheel, and the rate may have a
  // fraction. The whole text must be used up, so keys:10x fails and is not read as 10. Zero,
  // negative numbers and nan are refused, as no interval between events follows from them.
  for (const Case& c : {Case{"motions:1000", Injection{InjectKind::kMotions, 1000}},
                        Case{"keys:12.5", Injection{InjectKind::kKeys, 12.5}},
                        Case{"keys:300", Injection{InjectKind::kKeys, 300}},
                        Case{"buttons:1", Injection{InjectKind::kButtons, 1}},
                        Case{"wheel:1000000", Injection{InjectKind::kWheel, 1e6}},
                        Case{"keys:301", std::nullopt},  // presses 3 ms apart at least
                        Case{"wheel:1000001", std::nullopt}, Case{"motions:0", std::nullopt},
                        Case{"motions:-5", std::nullopt}, Case{"motions:nan", std::nullopt},
                        Case{"motions", std::nullopt}, Case{"motions:", std::nullopt},
                        Case{"touch:10", std::nullopt}, Case{"keys:10x", std::nullopt}, Case{":10", std::nullopt}}) {
    std::string error;
    // Comparing the optionals covers both outcomes at once: a text that should fail must give no
    // injection, and a good one must give the right kind and rate. A refusal has to quote the
    // text, so that the user sees which argument was meant.
    EXPECT_EQ(parseInjection(c.text, error), c.parsed) << c.text;
    if (!c.parsed) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

TEST(SweepConsistencyTest, RoundsThatDifferAreUnstableAndChanceIsNot) {
  std::vector<std::int64_t> low;
  std::vector<std::int64_t> alsoLow;
  std::vector<std::int64_t> high;
  // low and alsoLow hold the same values, 1000 to 1009 six times each, and differ only in their
  // order. high holds 2000 to 2009, so it shares no value with them. The first check therefore has
  // nothing but order to find, and the second a clear shift in one of its three rounds.
  for (std::int64_t i = 0; i < 60; ++i) {
    low.push_back(1000 + i % 10);
    alsoLow.push_back(1000 + (i + 5) % 10);
    high.push_back(2000 + i % 10);
  }
  const Consistency same = checkConsistency({reportOfTicks(low), reportOfTicks(alsoLow), reportOfTicks(low)});
  // The p-value is asserted first because it is read in the next message, and because without one
  // there was no check: stable and not checked are different answers. The last case has two
  // reports, but the empty one leaves a single round to compare.
  ASSERT_TRUE(same.pValue);
  EXPECT_FALSE(same.unstable) << *same.pValue;
  const Consistency differ = checkConsistency({reportOfTicks(low), reportOfTicks(alsoLow), reportOfTicks(high)});
  ASSERT_TRUE(differ.pValue);
  EXPECT_TRUE(differ.unstable) << *differ.pValue;
  // One round (or rounds without lines) cannot be checked.
  EXPECT_FALSE(checkConsistency({reportOfTicks(low), reportOfTicks({})}).pValue);
}

TEST(SweepTailTest, KeepsTheLastLinesCutToTheirLongest) {
  // The tail keeps two lines. The pieces fed need not end at a line's end: "thr" and "ee" come in
  // two calls and form one line. The long line has no line end yet still counts, loses its last 50
  // characters, and together with "three" pushes out the first two lines.
  TailLines tail(2);
  tail.feed("one\ntwo\r\nthr");
  tail.feed("ee\n" + std::string(TailLines::kLongest + 50, 'x'));
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"three", std::string(TailLines::kLongest, 'x')}));
}

// perf script -F ip,sym,dso --no-inline of a DWARF recording, cut down: a
// drain on SDL 2.32 (named), a drain on a stripped SDL, a paced probe's
// sleep, a chain that frame pointers cut short, one of SDL's threads, and a
// symbol with spaces and parentheses; the samples apart as perf prints them.
constexpr std::string_view kChains =
    "\n"
    "\tffffffff8231cd06 do_syscall_64 ([kernel.kallsyms])\n"
    "\t           fc26f __poll (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
    "\t          14e8de SDL_IOReady (/opt/sdl/lib/libSDL2-2.0.so.0.3200.10)\n"
    "\t          14becb X11_PumpEvents (/opt/sdl/lib/libSDL2-2.0.so.0.3200.10)\n"
    "\t           563c4 SDL_PollEvent_REAL (/opt/sdl/lib/libSDL2-2.0.so.0.3200.10)\n"
    "\t            32f5 runPass (/build/pollmeter)\n"
    "\t            2bc4 main (/build/pollmeter)\n"
    "\t            2c00 _start (/build/pollmeter)\n"
    "\n"
    "\n"
    "\t          14adcd [unknown] (/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5)\n"
    "\t           67bad [unknown] (/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5)\n"
    "\t            32b9 runPass (/build/pollmeter)\n"
    "\t            2bc4 main (/build/pollmeter)\n"
    "\n"
    "pollmeter-500 4711 \n"
    "\t           e5a11 clock_nanosleep@GLIBC_2.2.5 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
    "\t           2a0c1 SDL_Delay_REAL (/opt/sdl/lib/libSDL2-2.0.so.0.3200.10)\n"
    "\t            2bd0 main (/build/pollmeter-500)\n"
    "\n"
    "\n"
    "\t           f1c2e __libc_recvmsg (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
    "\t               0 [unknown] ([unknown])\n"
    "\n"
    "\n"
    "\t           a71b2 SDL_UDEV_Poll (/opt/sdl/lib/libSDL2-2.0.so.0.3200.10)\n"
    "\t           88c41 start_thread (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
    "\t          1078c4 clone3 (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
    "\n"
    "\n"
    "\t           a0c30 operator new(unsigned long) (/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30)\n"
    "\t           not a frame\n"
    "\t            32f5 runPass (/build/pollmeter)\n"
    "\t            2bc4 main (/build/pollmeter)";  // the last sample without its line end

TEST(SweepRunOutcomeTest, ARunEndedAsAskedByStatusZeroOrByTheSigtermItWasAskedWith) {
  const RunLimits limits;
  // An end is written as {true, status} for an exit and {false, number} for a signal. SIGTERM is a
  // good end only when it answers the request, so the same end counts as a failure with endedEarly
  // set. killed overrides the signal's own description: the message then gives the grace, 5 s by
  // default, and not signal 9.
  const struct {
    const char* what;
    ProcessEnd end;
    bool endedEarly;
    bool killed;
    std::string problem;  ///< empty: it did not fail
  } cases[] = {
      {"status 0", {true, 0}, false, false, ""},
      // A shell script that runs the probe without exec has no handler.
      {"SIGTERM's own end, when asked", {false, SIGTERM}, false, false, ""},
      // The signal's name as the system gives it (none on Windows).
      {"SIGTERM's own end, before it was asked", {false, SIGTERM}, true, false,
       "ended before it was asked to, with " + ProcessEnd{false, SIGTERM}.describe()},
      {"another signal", {false, SIGSEGV}, false, false, "ended with " + ProcessEnd{false, SIGSEGV}.describe()},
      {"status 101", {true, 101}, false, false, "ended with status 101"},
      // SIGKILL's number, which MinGW's headers do not name.
      {"killed after the grace", {false, 9}, false, true,
       "did not end within 5 s of the request to end: killed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    RunOutcome outcome;
    outcome.end = test.end;
    outcome.endedEarly = test.endedEarly;
    outcome.killed = test.killed;
    // An empty problem in the table stands for no problem at all, which the outcome reports as
    // nullopt and not as an empty text. failed() must agree with it in each case.
    EXPECT_EQ(outcome.problem(limits), test.problem.empty() ? std::nullopt : std::optional(test.problem));
    EXPECT_EQ(outcome.failed(), !test.problem.empty());
  }
}

TEST(SweepProfileTest, EachChainIsCountedByItsLeafAndByWhereItPasses) {
  ProfileTally tally;
  ChainReader reader(tally);
  std::size_t start = 0;
  // The reader takes lines without their line ends. The loop stops at the last one that has an
  // end, so the remaining text is passed on its own. finish() then closes the sixth chain, which
  // no blank line follows; the others are closed by the blank lines between them.
  for (std::size_t end; (end = kChains.find('\n', start)) != std::string_view::npos; start = end + 1)
    reader.line(kChains.substr(start, end - start));
  reader.line(kChains.substr(start));
  reader.finish();

  // Chains 1, 2 and 6 pass through runPass and make up the drain, and of these only the first
  // passes through SDL_PollEvent. The fourth ends in an unknown frame and is the one cut short,
  // while the fifth is whole because it reaches a thread's start. The line in the sixth that is no
  // frame must not split that chain or end it.
  EXPECT_EQ(tally.process.samples, 6u);
  EXPECT_EQ(tally.drain.samples, 3u) << "through runPass, with or without SDL's names";
  EXPECT_EQ(tally.drainThroughPollEvent, 1u);
  EXPECT_EQ(tally.cutShort, 1u) << "only the chain that reaches neither main nor a thread's start";
  // Keys have the function and the object's file name without its directories. The counts by
  // object go by the leaf: libc.so.6 has 2, from chains 3 and 4, although the first chain passes
  // through it as well. Chains 4 and 6 have no frame in SDL, and of these only 6 is in the drain,
  // hence 2 for the process and 1 for the drain.
  const struct {
    std::string key;
    const std::map<std::string, std::uint64_t>& counts;
    std::uint64_t expected;
  } cases[] = {
      {"do_syscall_64 ([kernel.kallsyms])", tally.drain.byFunction, 1},
      {"[unknown] (libSDL2-2.0.so.0.2600.5)", tally.drain.byFunction, 1},
      {"operator new(unsigned long) (libstdc++.so.6.0.30)", tally.drain.byFunction, 1},
      {"clock_nanosleep@GLIBC_2.2.5 (libc.so.6)", tally.drain.byFunction, 0},
      {"clock_nanosleep@GLIBC_2.2.5 (libc.so.6)", tally.process.byFunction, 1},
      {"libc.so.6", tally.process.byObject, 2},
      {"[kernel.kallsyms]", tally.drain.byObject, 1},
      // The innermost frame in SDL, not the leaf.
      {"SDL_IOReady (libSDL2-2.0.so.0.3200.10)", tally.drain.bySdlFunction, 1},
      {"[unknown] (libSDL2-2.0.so.0.2600.5)", tally.drain.bySdlFunction, 1},
      {std::string(kNoSdlFrame), tally.drain.bySdlFunction, 1},
      {"SDL_Delay_REAL (libSDL2-2.0.so.0.3200.10)", tally.process.bySdlFunction, 1},
      {"SDL_UDEV_Poll (libSDL2-2.0.so.0.3200.10)", tally.process.bySdlFunction, 1},
      {std::string(kNoSdlFrame), tally.process.bySdlFunction, 2},
  };
  for (const auto& c : cases) {
    // A key that is not there counts as 0, so the sleep's row for the drain passes whether the
    // tally leaves it out or holds a zero.
    const auto found = c.counts.find(c.key);
    EXPECT_EQ(found == c.counts.end() ? 0 : found->second, c.expected) << c.key;
  }
}

/// The first line of `text` from `from` on that holds `key`; empty when none does.
std::string lineWith(const std::string& text, const std::string& key, std::size_t from = 0) {
  const std::size_t found = text.find(key, from);
  if (found == std::string::npos) return {};
  // On the first line rfind finds no line end and returns npos, and adding 1 wraps it to 0, the
  // start of the text. On a last line without an end, the length comes out far too large and
  // substr cuts it to what is there.
  const std::size_t start = text.rfind('\n', found) + 1;
  return text.substr(start, text.find('\n', found) - start);
}

TEST(SweepProfileTest, TheTextShowsTheDrainAndSaysWhatIsMissing) {
  // The three flags say, in order, that the chain passes through the drain, that it passes through
  // SDL_PollEvent, and that it was not cut short. The sleeping chain has the first two false, so
  // it counts for the process alone.
  SampleChain named{"do_syscall_64", "[kernel.kallsyms]", "X11_PumpEvents (libSDL2-2.0.so.0.3200.10)", true, true,
                    true};
  SampleChain stripped{"[unknown]", "libSDL2-2.0.so.0.2600.5", "[unknown] (libSDL2-2.0.so.0.2600.5)", true, false,
                       true};
  SampleChain sleeping{"clock_nanosleep", "libc.so.6", "", false, false, true};
  ProfileTally onNamed;
  ProfileTally onStripped;
  for (int each = 0; each < 3; ++each) onNamed.add(named);
  onNamed.add(sleeping);
  onStripped.add(stripped);

  const std::string one = profileText(sweepProfile({"default"}, {onNamed}, 5));
  EXPECT_NE(one.find("one variant and no comparison"), std::string::npos) << one;
  // X11_PumpEvents appears in two parts of the text, so the drain's part is found first and
  // searched from there. Its 3 samples are all of the drain's 3, or 100 %, but only 3 of the
  // process's 4, or 75 %.
  const std::size_t drain = one.find("the drain: chains through runPass");
  ASSERT_NE(drain, std::string::npos) << one;
  EXPECT_TRUE(lineWith(one, "X11_PumpEvents", drain).ends_with(" 100.0 %")) << one;
  EXPECT_TRUE(lineWith(one, "X11_PumpEvents").ends_with(" 75.0 %")) << "the whole process's share first\n" << one;
  EXPECT_TRUE(lineWith(one, "through SDL_PollEvent").ends_with(" 100.0 %")) << one;
  EXPECT_EQ(one.find("has no symbols"), std::string::npos) << one;

  // The second variant brings out the remarks that must be absent above: its SDL frame is
  // [unknown], so the text says that SDL has no symbols, and its one sample is too few and gets a
  // warning. With two variants, the remark about having no comparison goes away.
  const std::string two = profileText(sweepProfile({"named", "stripped"}, {onNamed, onStripped}, 5));
  EXPECT_EQ(two.find("no comparison"), std::string::npos) << two;
  EXPECT_NE(two.find("that SDL has no symbols"), std::string::npos) << two;
  EXPECT_NE(two.find("warning: stripped's process has 1 sample"), std::string::npos) << two;
}

TEST(SweepProfileTest, KeepsTheFunctionsLargestInAnyVariantWithEachVariantsCount) {
  // "c" leads in the second variant, "a" in the first, "b" in neither.
  const std::vector<std::pair<std::string, int>> counts[] = {{{"a", 5}, {"b", 3}, {"c", 1}},
                                                             {{"a", 1}, {"b", 2}, {"c", 6}}};
  std::vector<ProfileTally> tallies(2);
  for (std::size_t variant = 0; variant < tallies.size(); ++variant)
    for (const auto& [function, count] : counts[variant])
      for (int sample = 0; sample < count; ++sample) tallies[variant].add({function, "o", "", true, false, true});
  // The limit of 2 applies to the functions shared by the variants, ranked by their largest count
  // in any of them: c has 6, a has 5 and b has 3. So b is left out of both, even though it beats c
  // in the first variant and a in the second. Keeping each variant's own top two would list
  // different functions side by side.
  const SweepProfile profile = sweepProfile({"one", "two"}, tallies, 2);
  ASSERT_EQ(profile.variants.size(), 2U);
  const std::map<std::string, std::uint64_t> one{{"a (o)", 5}, {"c (o)", 1}};
  const std::map<std::string, std::uint64_t> two{{"a (o)", 1}, {"c (o)", 6}};
  // Every sample was added as part of the drain, so both parts must hold the same numbers, and one
  // loop over member pointers checks them. The second variant's 1 + 2 + 6 = 9 samples still count
  // b's, though b is no longer listed.
  for (ProfileCounts VariantProfile::*part : {&VariantProfile::process, &VariantProfile::drain}) {
    EXPECT_EQ((profile.variants[0].*part).functions, one);
    EXPECT_EQ((profile.variants[1].*part).functions, two);
    EXPECT_EQ((profile.variants[1].*part).samples, 9U) << "the shares stay those of all the samples";
    EXPECT_EQ((profile.variants[1].*part).byObject.at("o"), 9U) << "every object is kept";
  }
}

TEST(SweepProfileTest, WarnsOfTooFewSamplesToRankAndOfChainsCutShort) {
  // The standard error is largest for a share of one half, where it is 50 points over the root of
  // the samples: 18 give 11.8, shown as 12, and 999 give 1.6. Too few samples in the process
  // replace the drain's own warning, as 18 and 0 show. Exactly kRankableSamples is enough.
  const struct {
    std::uint64_t process, drain, cutShort;
    std::vector<std::string> expected;  ///< what each warning begins with, in order
  } cases[] = {
      {5000, 4800, 10, {}},
      {kRankableSamples, kRankableSamples, 0, {}},
      {18, 0, 0, {"v's process has 18 samples (fewer than 1000), 0 of them in the drain: a share's standard "
                  "error is up to 12 points"}},
      {3000, kRankableSamples - 1, 0, {"v's drain has 999 samples (fewer than 1000): a share's standard error is "
                                       "up to 1.6 points"}},
      {0, 0, 0, {"v's process has 0 samples"}},
      // The threshold: 5 % cut short is not warned of, 8.4 % is.
      {10000, 9000, 500, {}},
      {10000, 9000, 840, {"v: 8.4 % of the call chains stop short of main"}},
      // Frame-pointer chains through an SDL built without them: most stop short.
      {13888, 31, 13850, {"v's drain has 31 samples", "v: 99.7 % of the call chains stop short"}},
  };
  for (const auto& c : cases) {
    ProfileTally tally;
    // The first samples are the ones in the drain and also the ones cut short, so the two groups
    // overlap. The share cut short is taken of the whole process: 840 of 10000 is 8.4 %, and 13850
    // of 13888 is 99.7 %. With no samples there is no share to work out, and just the one warning
    // comes.
    for (std::uint64_t sample = 0; sample < c.process; ++sample)
      tally.add({"f", "o", "", sample < c.drain, false, sample >= c.cutShort});
    const std::vector<std::string> warnings = profileWarnings("v", tally);
    ASSERT_EQ(warnings.size(), c.expected.size()) << c.process << " " << c.drain;
    for (std::size_t index = 0; index < warnings.size(); ++index)
      EXPECT_EQ(warnings[index].rfind(c.expected[index], 0), 0u) << warnings[index];
  }
}

TEST(RunStatesTest, FindsRunsInClearlySeparateGroups) {
  // Sorted, the first case is 6700, 6720 and then 9080 to 9150: two close groups with a wide gap,
  // so 2 runs below and 4 above. The order of the runs plays no part. One run alone can be a
  // group, as in the second case with 1 and 3, but two runs in all are not enough to judge by.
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
    const RunStates states = runStatesOf(unitsWithP50s(c.p50s));
    EXPECT_EQ(states.separate, c.separate) << c.p50s.front();
    // The counts and the lower p50 mean something only when two groups were found, so they are not
    // checked otherwise. The tolerance of 30 allows for the first case, where the lower group is
    // 6700 and 6720 and its middle lies between them.
    if (!c.separate) continue;
    EXPECT_EQ(states.lower, c.lower);
    EXPECT_EQ(states.upper, c.upper);
    EXPECT_NEAR(states.lowerP50, 6700, 30);
  }
}

}  // namespace
