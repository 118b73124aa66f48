// The sweep over runs of small fake probes (sweep_fake_probe): how runs that
// fail are reported, and that the runs that went well are still compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sweep/sweep.h"

namespace {

using Json = nlohmann::json;

/// A sweep of the fake probe with `variants` after "default", its JSON and
/// status.
struct SweepResult {
  int status;
  Json document;
  std::string errors;
};

SweepResult sweepOf(std::vector<Variant> variants, std::size_t rounds = 2, std::string program = FAKE_PROBE_PATH) {
  SweepOptions options;
  options.variants.push_back({"default", {}, ""});
  options.variants.insert(options.variants.end(), variants.begin(), variants.end());
  options.program = {std::move(program)};
  options.limits.length = std::chrono::milliseconds(300);
  options.limits.grace = std::chrono::milliseconds(500);
  options.rounds = rounds;
  options.json = true;
  std::unique_ptr<ProcessLauncher> launcher = systemLauncher();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  SweepServices services{*launcher};
  services.out = out;
  services.err = err;
  const int status = runSweep(options, services);
  auto contents = [](std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    (void)std::fclose(file);
    return text;
  };
  const std::string document = contents(out);
  SweepResult result{status, Json::parse(document, nullptr, false), contents(err)};
  return result;
}

TEST(SweepRunsTest, RunsThatGoWellAreComparedAndExitZero) {
  // Four rounds: the fewest runs a side that give an interval at 95 %.
  const SweepResult result = sweepOf({{"same", {{"SOME_SETTING", "1"}}, ""}}, 4);
  ASSERT_FALSE(result.document.is_discarded()) << result.errors;
  EXPECT_EQ(result.status, kSweepDone) << result.errors;
  ASSERT_EQ(result.document["captures"].size(), 2u);
  EXPECT_EQ(result.document["captures"][1]["name"], "same");
  EXPECT_GT(result.document["captures"][0]["lines"].get<int>(), 5);
  EXPECT_EQ(result.document["comparisons"][0]["verdict"], "no clear difference");
  EXPECT_EQ(result.document["comparisons"][0]["units"], "runs");
  const Json& runs = result.document["sweep"]["runs"];
  ASSERT_EQ(runs.size(), 8u);
  // The second round starts with the variant that ended the first.
  EXPECT_EQ(runs[2]["variant"], "same");
  for (const Json& run : runs) {
    EXPECT_FALSE(run["failed"].get<bool>()) << run.dump();
    EXPECT_EQ(run["ended_with"], "status 0");
  }
}

TEST(SweepRunsTest, AFailedRunIsReportedWithItsStatusAndStandardErrorAndTheSweepExitsOne) {
  const struct {
    const char* mode;
    const char* problem;
    const char* tail;  ///< in the tail of standard error; null: not checked
  } cases[] = {
      {"exit101", "ended before it was asked to, with status 101", "fake probe: giving up"},
      {"silent", "wrote no report line", nullptr},
      {"stubborn", "did not end within 0.5 s of the request to end: killed", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.mode);
    const SweepResult result = sweepOf({{"broken", {{"POLLMETER_FAKE_PROBE", test.mode}}, ""}});
    ASSERT_FALSE(result.document.is_discarded()) << result.errors;
    EXPECT_EQ(result.status, kSweepFailed);
    std::size_t failed = 0;
    for (const Json& run : result.document["sweep"]["runs"]) {
      if (run["variant"] != "broken") {
        EXPECT_FALSE(run["failed"].get<bool>()) << run.dump();
        continue;
      }
      ++failed;
      EXPECT_TRUE(run["failed"].get<bool>()) << run.dump();
      EXPECT_EQ(run["problem"], test.problem);
      if (test.tail != nullptr) {
        EXPECT_EQ(run["standard_error_tail"].back(), test.tail) << run.dump();
      }
    }
    EXPECT_EQ(failed, 2u) << "every failed run is listed";
    // What was measured is still there: the default's rounds, and none of
    // the broken variant's lines.
    EXPECT_GT(result.document["captures"][0]["lines"].get<int>(), 5);
    EXPECT_EQ(result.document["captures"][1]["lines"].get<int>(), 0);
    EXPECT_EQ(result.document["sweep"]["variants"][1]["runs_measured"], 0);
    EXPECT_NE(result.errors.find("broken, round 1: " + std::string(test.problem)), std::string::npos)
        << result.errors;
  }
}

TEST(SweepRunsTest, AProgramThatCannotStartFailsEveryRun) {
  const SweepResult result = sweepOf({{"other", {{"A", "1"}}, ""}}, 1, "/nonexistent/pollmeter");
  ASSERT_FALSE(result.document.is_discarded()) << result.errors;
  EXPECT_EQ(result.status, kSweepFailed);
  for (const Json& run : result.document["sweep"]["runs"])
    EXPECT_EQ(run["problem"].get<std::string>().rfind("did not start: ", 0), 0u) << run.dump();
}

}  // namespace
