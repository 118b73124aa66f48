// The origin record beside a capture: its JSON both ways, what the reader
// refuses, the names a set-up is told by, and the warnings of comparing
// captures with and without records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "model/origin.h"
#include "summary/origin_check.h"

namespace {

namespace fs = std::filesystem;

// The optional members are filled in too, so that the round trip covers them; the name
// pollmeter-500 also makes the pace and the wait known.
CaptureOrigin fullOrigin() {
  CaptureOrigin origin;
  origin.writtenBy = "pollmeter-sweep";
  origin.pollmeterVersion = "1.0.0";
  origin.program = programOrigin("/usr/bin/pollmeter-500");
  origin.sdl = SdlOrigin{"sdl2-compat", "3.4.14"};
  origin.videoDriver = "x11";
  origin.hints = {{"SDL_VIDEODRIVER", "x11"}, {"SDL_JOYSTICK_HIDAPI", "0"}};
  origin.machine = {"lab3", "Intel(R) Xeon(R)", "Linux 6.1.0-18-amd64"};
  return origin;
}

/// The record of `program` on SDL `version` (none: no SDL known) with
/// `driver`.
CaptureOrigin originOf(const std::string& program, std::optional<std::string> version = "2.26.5",
                       std::optional<std::string> driver = "x11") {
  // The version, hints and machine stay at their defaults. The API is "sdl2" whatever the version,
  // which is why warnings expected further down read "SDL 3.4.14 (sdl2)".
  CaptureOrigin origin;
  origin.writtenBy = "tools/run";
  origin.program = programOrigin(program);
  if (version) origin.sdl = SdlOrigin{"sdl2", *version};
  origin.videoDriver = std::move(driver);
  return origin;
}

TEST(OriginTest, ARecordReadsBackAsItWasWritten) {
  // The opposite of fullOrigin: no SDL, no driver, and a program whose name tells no pace. The two
  // together take the optional members through the round trip both set and unset.
  CaptureOrigin bare;
  bare.program = programOrigin("my-probe");
  for (const CaptureOrigin& origin : {fullOrigin(), bare}) {
    const nlohmann::ordered_json json = originJson(origin);
    // An ordered_json keeps the order of insertion, so begin() is the member written first. A
    // plain json would sort its keys and show nothing about the order.
    EXPECT_EQ(json.begin().key(), "schema");
    EXPECT_EQ(json["schema"], kOriginSchema);
    std::string error;
    const std::optional<CaptureOrigin> read = originFromJson(json.dump(), error);
    ASSERT_TRUE(read) << error;
    // The comparison is of the whole record, so a member that is written but not read back, or the
    // reverse, fails here once fullOrigin sets it.
    EXPECT_EQ(*read, origin) << json.dump();
  }
  // What is not known is null, not guessed.
  const nlohmann::ordered_json json = originJson(bare);
  // These members must be present and null, not left out: operator[] on a const json requires that
  // the key exists.
  EXPECT_TRUE(json["sdl"].is_null());
  EXPECT_TRUE(json["video_driver"].is_null());
  EXPECT_TRUE(json["program"]["paced"].is_null());
}

TEST(OriginTest, TheReaderRefusesWhatIsNoRecordOfThisSchemaAndSaysWhy) {
  // A case departs from a valid record in one respect, so the message can be compared whole. The
  // schema's number is looked at before its meaning: the string "1" counts as no number, while 2
  // is a number but the wrong one. A member of the wrong type is refused even where leaving it out
  // or null would do.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "not a JSON object"},
      {"{\"schema\": 1, ", "not a JSON object"},
      {"[1]", "not a JSON object"},
      {"{\"program\": {\"name\": \"pollmeter\"}}", "no \"schema\" number"},
      {"{\"schema\": \"1\", \"program\": {\"name\": \"pollmeter\"}}", "no \"schema\" number"},
      {"{\"schema\": 2, \"program\": {\"name\": \"pollmeter\"}}", "schema 2, where this program reads schema 1"},
      {"{\"schema\": 1}", "no \"program\""},
      {"{\"schema\": 1, \"program\": \"pollmeter\"}", "\"program\" is not an object"},
      {"{\"schema\": 1, \"program\": {}}", "no \"name\""},
      {"{\"schema\": 1, \"program\": {\"name\": 5}}", "\"name\" is not a string"},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\", \"paced\": \"yes\"}}", "\"paced\" is not true, false or null"},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\", \"wait_ms\": -5}}", "\"wait_ms\" is not a number of milliseconds"},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\"}, \"sdl\": {\"api\": \"sdl2\"}}", "no \"version\""},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\"}, \"sdl\": [\"sdl2\"]}", "\"sdl\" is not an object"},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\"}, \"video_driver\": 1}", "\"video_driver\" is not a string"},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\"}, \"hints\": {\"SDL_A\": 1}}", "the hint \"SDL_A\" is not a string"},
      {"{\"schema\": 1, \"program\": {\"name\": \"p\"}, \"machine\": {\"host\": []}}", "\"host\" is not a string"},
  };
  // The error string is made anew for each case, so that a message left by an earlier one cannot
  // satisfy the comparison.
  for (const auto& test : cases) {
    std::string error;
    EXPECT_FALSE(originFromJson(test.text, error)) << test.text;
    EXPECT_EQ(error, test.why) << test.text;
  }
  // Members it does not know, and nulls where a value may be missing, are
  // no fault: a later writer may add to the record.
  std::string error;
  // Here paced and sdl are null and "extra" is unknown, yet the record is read: sdl comes back
  // unset and the name is kept.
  const std::optional<CaptureOrigin> read = originFromJson(
      "{\"schema\": 1, \"program\": {\"name\": \"p\", \"paced\": null}, \"sdl\": null, \"extra\": [1]}", error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->program.name, "p");
  EXPECT_FALSE(read->sdl);
}

TEST(OriginTest, AProbesPaceIsToldByItsNameAndAnyOtherProgramsIsNotKnown) {
  // The bare name pollmeter means free-running, which has no wait; the endings -500 and -1000 mean
  // paced with that many milliseconds. A number at the end is not enough: pollmeter-5000 is left
  // unknown, as is a program of another name. Folders and the .exe ending do not count towards the
  // name.
  const struct {
    const char* path;
    const char* name;
    std::optional<bool> paced;
    std::optional<unsigned> waitMs;
  } cases[] = {
      {"pollmeter", "pollmeter", false, std::nullopt},
      {"build/sdl3/pollmeter", "pollmeter", false, std::nullopt},
      {"/usr/bin/pollmeter-500", "pollmeter-500", true, 500},
      {"C:\\pollmeter\\pollmeter-1000.exe", "pollmeter-1000", true, 1000},
      {"tests/sweep_fake_probe", "sweep_fake_probe", std::nullopt, std::nullopt},
      {"pollmeter-5000", "pollmeter-5000", std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    // The name is parsed before the platform check, so the Windows path runs through programOrigin
    // on POSIX too; only its expectations are skipped there.
    const ProgramOrigin program = programOrigin(test.path);
#ifndef _WIN32
    // A backslash is no folder's end on POSIX.
    if (std::string_view(test.path).find('\\') != std::string_view::npos) continue;
#endif
    EXPECT_EQ(program.name, test.name) << test.path;
    EXPECT_EQ(program.paced, test.paced) << test.path;
    EXPECT_EQ(program.waitMs, test.waitMs) << test.path;
  }
}

TEST(OriginTest, TheHintsAreTheEnvironmentsSdlVariables) {
  // The prefix must stand at the start, so XSDL_NOT is left out. SDL_EMPTY has an equals sign and
  // is kept with an empty value, while SDL_NOVALUE has none and is dropped.
  const auto hints = sdlHints({"PATH=/bin", "SDL_VIDEODRIVER=x11", "SDL_EMPTY=", "XSDL_NOT=1", "SDL_NOVALUE"});
  const std::map<std::string, std::string> expected{{"SDL_EMPTY", ""}, {"SDL_VIDEODRIVER", "x11"}};
  EXPECT_EQ(hints, expected);
}

TEST(OriginTest, ANameStemLeavesOutTheExtensionAndTheRunNumberButNotAnSdlsNumber) {
  // The extension goes first, then a warm-up ending and a run number that follows a dash or
  // underscore: default-3-warmup becomes default. In sdl-2.32-1 only the last number goes. Alone
  // after "sdl", in either case, a number is the SDL's version and stays. run3 has no separator,
  // and 7 would leave an empty stem, so both are kept whole.
  const struct {
    const char* path;
    const char* stem;
  } cases[] = {
      {"before/run-2.txt", "run"},
      {"after/run_15.txt", "run"},
      {"sweep/default-3-warmup.txt", "default"},
      {"sweep/sdl-2.32-1.txt", "sdl-2.32"},
      {"sdl-3.txt", "sdl-3"},
      {"SDL_2.txt", "SDL_2"},
      {"run3.txt", "run3"},
      {"a.txt", "a"},
      {"7.txt", "7"},
      {"base.json", "base"},
  };
  for (const auto& test : cases) EXPECT_EQ(nameStem(test.path), test.stem) << test.path;
}

TEST(OriginTest, EachComparisonOfUnlikeCapturesGetsItsWarningAndLikeOrUnknownOnesNone) {
  // Neither an origin nor a stem is known for this side, as for a capture without a record.
  const SideOrigin none{};
  const auto side = [](CaptureOrigin origin, std::string stem) { return SideOrigin{std::move(origin), stem, {}}; };
  // Two rules are at work. A difference of program or pace warns whatever the stems are. A
  // difference of SDL or driver warns only when both sides share a stem, because names like
  // sdl-2.26 and sdl-3.4 already tell the set-ups apart. Unknown values are not compared. The last
  // case breaks both rules and must give two warnings, the one on pace first.
  const struct {
    const char* what;
    SideOrigin baseline;
    SideOrigin other;
    std::vector<std::string> warnings;  ///< a part of each warning, in order
  } cases[] = {
      {"no records", none, none, {}},
      {"a record on one side only", side(originOf("pollmeter"), "a"), none, {}},
      {"the same program and SDL", side(originOf("pollmeter"), "a"), side(originOf("pollmeter"), "b"), {}},
      {"paced against free-running",
       side(originOf("pollmeter"), "a"),
       side(originOf("pollmeter-500"), "p500"),
       {"p500.txt (pollmeter-500, paced) is compared with a.txt (pollmeter, free-running): a paced program's drain"}},
      {"two paced programs",
       side(originOf("pollmeter-500"), "p"),
       side(originOf("pollmeter-1000"), "p"),
       {"p500.txt (pollmeter-1000, paced) is compared with a.txt (pollmeter-500, paced): two different programs"}},
      {"two programs of no known pace",
       side(originOf("probe-a"), "a"),
       side(originOf("probe-b"), "b"),
       {"(probe-b) is compared with a.txt (probe-a): two different programs"}},
      {"two SDLs under one stem",
       side(originOf("pollmeter"), "run"),
       side(originOf("pollmeter", "3.4.14"), "run"),
       {"p500.txt ran on SDL 3.4.14 (sdl2), video driver x11 and a.txt on SDL 2.26.5 (sdl2), video driver x11"}},
      {"two video drivers under one stem",
       side(originOf("pollmeter"), "run"),
       side(originOf("pollmeter", "2.26.5", "wayland"), "run"),
       {"whose name suggests the same set-up, but p500.txt ran on SDL 2.26.5 (sdl2), video driver wayland"}},
      {"two SDLs under names of their own",
       side(originOf("pollmeter"), "sdl-2.26"),
       side(originOf("pollmeter", "3.4.14"), "sdl-3.4"),
       {}},
      {"an SDL not known beside one known, under one stem",
       side(originOf("pollmeter"), "run"),
       side(originOf("pollmeter", std::nullopt), "run"),
       {}},
      {"paced against free-running on two SDLs under one stem",
       side(originOf("pollmeter"), "run"),
       side(originOf("pollmeter-1000", "3.4.14"), "run"),
       {"a free-running one's that of a single pass", "ran on SDL 3.4.14"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // The file names are the same in all cases, whatever the stems: a.txt is the baseline and
    // p500.txt the other, which the warning names first.
    const std::vector<std::string> warnings = unlikeWarnings(test.baseline, "a.txt", test.other, "p500.txt");
    // An assertion and not an expectation, since the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(warnings.size(), test.warnings.size()) << (warnings.empty() ? "" : warnings.front());
    for (std::size_t index = 0; index < warnings.size(); ++index) {
      EXPECT_NE(warnings[index].find(test.warnings[index]), std::string::npos) << warnings[index];
    }
  }
}

/// A folder of the test's own, removed with all it holds.
class OriginFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name and a random number keep apart the folders of tests that run at the same
    // time from the same temporary directory.
    folder_ = fs::temp_directory_path() /
              ("pollmeter-origin-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "-" + std::to_string(std::random_device()()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  /// The path of capture `name`, with `origin` beside it when given.
  std::string capture(const std::string& name, const std::optional<CaptureOrigin>& origin = std::nullopt) {
    const fs::path path = folder_ / name;
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before a record is put beside it.
    std::ofstream(path) << "time: 0.010ms | sample: 10000 | events:  0\n";
    if (origin) {
      std::string error;
      EXPECT_TRUE(writeOrigin(path, *origin, error)) << error;
    }
    return path.string();
  }

  fs::path folder_;
  std::vector<std::string> warned_;
  // Only complaints about records that cannot be used come through this callback. Warnings about
  // unlike captures are returned by warnings() instead. It stands after warned_, so that the
  // vector exists before the callback can be called and is destroyed after it.
  CaptureOrigins origins_{[this](const std::string& warning) { warned_.push_back(warning); }};
};

TEST_F(OriginFilesTest, AMissingRecordIsNothingAndAMalformedOneAWarningThatNamesIt) {
  const std::string bare = capture("bare.txt");
  const std::string broken = capture("broken.txt");
  // Written by hand, because writeOrigin takes a CaptureOrigin and could not produce a name that
  // is a number.
  std::ofstream(originPathOf(broken)) << "{\"schema\": 1, \"program\": {\"name\": 7}}";
  const std::string large = capture("large.txt");
  // One byte over the limit. Blanks are no JSON object either, but the warning expected below
  // speaks of the size, so the size has to be judged first.
  std::ofstream(originPathOf(large)) << std::string(kLargestOrigin + 1, ' ');
  const std::string kept = capture("kept.txt", originOf("pollmeter-500"));
  EXPECT_EQ(fs::path(originPathOf(kept)).filename(), "kept.txt.origin.json");

  // The second argument is the number of reports there are after this capture, not the number it
  // adds, so it rises by one for a capture of one report.
  origins_.addCapture(bare, 1);
  origins_.addCapture(broken, 2);
  origins_.addCapture(large, 3);
  origins_.addCapture(kept, 4);
  origins_.addCapture("-", 5);
  // A side is kept for each of the five, usable record or not, so that a report's index also finds
  // its side.
  ASSERT_EQ(origins_.sides().size(), 5u);
  EXPECT_FALSE(origins_.sides()[0].origin);
  EXPECT_FALSE(origins_.sides()[1].origin);
  EXPECT_FALSE(origins_.sides()[2].origin);
  ASSERT_TRUE(origins_.sides()[3].origin);
  EXPECT_EQ(origins_.sides()[3].origin->program.name, "pollmeter-500");
  EXPECT_EQ(origins_.sides()[3].stem, "kept");
  EXPECT_FALSE(origins_.sides()[4].stem);
  // Only the malformed and the oversized record warn; bare.txt and "-" have none and pass in
  // silence.
  ASSERT_EQ(warned_.size(), 2u);
  EXPECT_EQ(warned_[0], originPathOf(broken).string() +
                            ": ignored, not a capture's origin record (\"name\" is not a string)");
  EXPECT_EQ(warned_[1], originPathOf(large).string() + ": ignored, larger than any origin record (64 KiB)");
}

TEST_F(OriginFilesTest, APoolTakesItsCapturesCommonOriginAndStemAndWarnsWhenTheyDisagree) {
  // The second capture has no record. That is no disagreement: the pool takes the origin its other
  // two share.
  const std::vector<std::string> like{capture("run-1.txt", originOf("pollmeter")), capture("run-2.txt"),
                                      capture("run-3.txt", originOf("pollmeter"))};
  // Two different programs leave the pool without an origin. The two stems are joined in sorted
  // order, so the expected text is "other, try" although try-1.txt comes first.
  const std::vector<std::string> unlike{capture("try-1.txt", originOf("pollmeter")),
                                        capture("other-2.txt", originOf("pollmeter-500"))};
  // A JSON summary of several captures: each of its reports the one record.
  const std::string document = capture("summary.json", originOf("pollmeter-1000"));
  origins_.addPool(like, 1);
  origins_.addPool(unlike, 2);
  // There are two sides so far and four reports after this document, so it fills sides 2 and 3
  // with the same origin.
  origins_.addCapture(document, 4);
  const std::vector<SideOrigin>& sides = origins_.sides();
  ASSERT_EQ(sides.size(), 4u);
  ASSERT_TRUE(sides[0].origin);
  EXPECT_EQ(sides[0].origin->program.name, "pollmeter");
  EXPECT_EQ(sides[0].stem, "run");
  EXPECT_FALSE(sides[0].mixed);
  EXPECT_FALSE(sides[1].origin);
  EXPECT_EQ(sides[1].stem, "other, try");
  EXPECT_EQ(sides[2].origin, sides[3].origin);

  // Reports and sides go together by index, so these four stand in the order in which the origins
  // were added above. Only the names are set, being what the warnings quote.
  std::vector<CaptureReport> reports(4);
  reports[0].name = "run/ (3 runs)";
  reports[1].name = "runs 2 (2 runs)";
  reports[2].name = "summary.json:a";
  reports[3].name = "summary.json:b";
  std::vector<Comparison> comparisons(3);
  // Reports 1, 2 and 3 are each set against report 0, the baseline that the warnings below name.
  for (std::size_t index = 0; index < comparisons.size(); ++index) comparisons[index].other = index + 1;
  const std::vector<std::string> warnings = origins_.warnings(reports, comparisons);
  // One for the mixed pool and one for each report of the JSON summary, paced against
  // free-running. The comparison of the mixed pool itself adds none, since that pool has no origin
  // to compare.
  ASSERT_EQ(warnings.size(), 3u);
  // Compared whole, as it must name one capture from each of the two set-ups, with its path and
  // what sets it apart.
  EXPECT_EQ(warnings[0], "runs 2 (2 runs) pools captures of unlike set-ups, such as " + unlike[0] +
                             " (pollmeter (free-running) on SDL 2.26.5 (sdl2), video driver x11) and " + unlike[1] +
                             " (pollmeter-500 (paced, 500 ms) on SDL 2.26.5 (sdl2), video driver x11)");
  EXPECT_NE(warnings[1].find("summary.json:a (pollmeter-1000, paced) is compared with run/ (3 runs)"),
            std::string::npos)
      << warnings[1];
  EXPECT_NE(warnings[2].find("summary.json:b (pollmeter-1000, paced)"), std::string::npos) << warnings[2];
  // run-2.txt had no record at all, which is no reason for the reader to complain.
  EXPECT_TRUE(warned_.empty());
}

}  // namespace
