// pollmeter-sweep run from outside on the real pollmeter, in a private Xvfb
// that each test starts itself; observed through its JSON, its files, its
// output and its exit status. The Xvfb and the runs are those of the one C++
// test harness, harness.h.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace {

using Json = nlohmann::json;
using harness::Clock;
using harness::Finished;
using harness::PipedRun;
using namespace std::chrono_literals;

Finished runSweep(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  std::chrono::seconds timeout) {
  std::vector<std::string> args{POLLMETER_SWEEP_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  PipedRun sweep(args, environment);
  return sweep.finish(timeout);
}

/// A private Xvfb for one test.
class SweepDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace();
    ASSERT_EQ(server_->failure(), "");
    display_ = "DISPLAY=" + server_->display();
  }

  void TearDown() override { server_.reset(); }

  std::string display_;
  std::optional<harness::Xvfb> server_;
};

TEST_F(SweepDisplayTest, TwoVariantsWithARealHintAreComparedThroughTheJson) {
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("sweep-end-to-end-" + std::to_string(::getpid()));
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0,SDL_AUTO_UPDATE_SENSORS=0",
                                   "--seconds", "3", "--rounds", "2", "--json", "--save", saved.string()},
                                  {display_}, 60s);
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sweep.out;
  ASSERT_EQ(document["captures"].size(), 2u);
  EXPECT_EQ(document["captures"][0]["name"], "default");
  EXPECT_EQ(document["captures"][1]["name"], "quiet");
  for (const Json& capture : document["captures"]) {
    // A line from each of its two runs at least: on a loaded machine the
    // start-up can take most of a run.
    EXPECT_GE(capture["lines"].get<int>(), 2) << capture["name"];
    EXPECT_GT(capture["drain_ms"]["p50"].get<double>(), 0.0);
  }
  const Json& comparison = document["comparisons"][0];
  // Two runs a side are too few for an interval: no verdict, and why.
  EXPECT_EQ(comparison["verdict"], "-");
  EXPECT_EQ(comparison["units"], "runs");
  EXPECT_NE(comparison["note"].get<std::string>().find("too few runs"), std::string::npos) << comparison.dump();
  EXPECT_GE(comparison["lines_p_value"].get<double>(), 0.0);
  const Json& quiet = document["sweep"]["variants"][1];
  EXPECT_EQ(quiet["changes"]["SDL_AUTO_UPDATE_JOYSTICKS"], "0");
  EXPECT_EQ(quiet["runs_measured"], 2);
  EXPECT_TRUE(quiet["rounds_p_value"].is_number());
  ASSERT_EQ(document["sweep"]["runs"].size(), 4u);
  for (const Json& run : document["sweep"]["runs"]) {
    EXPECT_EQ(run["ended_with"], "status 0") << run.dump();
    EXPECT_TRUE(std::filesystem::file_size(saved / (run["variant"].get<std::string>() + "-" +
                                                     std::to_string(run["round"].get<int>()) + ".txt")) > 0);
  }
  EXPECT_NE(sweep.err.find("round 2: quiet default"), std::string::npos) << sweep.err;
  std::filesystem::remove_all(saved);
}

TEST_F(SweepDisplayTest, EveryMotionIsCounted) {
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--motions", "400",
                                   "--seconds", "3", "--rounds", "1", "--json"},
                                  {display_}, 60s);
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sweep.out;
  for (std::size_t index = 0; index < 2; ++index) {
    const auto motions = document["sweep"]["runs"][index]["motions"].get<std::uint64_t>();
    const auto events = document["captures"][index]["events"]["total"].get<std::uint64_t>();
    // 400 a second from the moment the window shows, which on a loaded
    // machine can take most of the run.
    EXPECT_GT(motions, 100u);
    // Each motion is one event; the window's own (shown, entered, focus)
    // come on top.
    EXPECT_GE(events, motions);
    EXPECT_LE(events, motions + 20) << "more events than motions and the window's own";
  }
}

TEST_F(SweepDisplayTest, ProfileShowsWhereEachVariantsTimeGoes) {
  // perf takes a good part of a second to attach on a loaded machine: runs
  // long enough that most samples are of the drain loop, not of start-up.
  // The grace is not what this tests: a probe under perf and the sanitizers
  // has been seen to take over 5 s to exit on a loaded machine.
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--profile", "--seconds", "3",
                                   "--grace", "30", "--rounds", "1"},
                                  {display_}, 120s);
  if (sweep.status == 2 && sweep.err.find("--profile") != std::string::npos)
    GTEST_SKIP() << "perf cannot record here: " << sweep.err;
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  for (const char* expected : {"by shared object", "top functions", "libSDL2", "libc.so"})
    EXPECT_NE(sweep.out.find(expected), std::string::npos) << expected << " in\n" << sweep.out;
}

TEST_F(SweepDisplayTest, CtrlCEndsTheRunCleanlyAndPrintsWhatWasMeasured) {
  PipedRun sweep({POLLMETER_SWEEP_PATH, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", "30",
                  "--rounds", "2"},
                 {display_});
  ASSERT_TRUE(sweep.waitForError("round 2:", Clock::now() + 10s));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(::kill(sweep.pid(), SIGINT), 0);
  const auto interruptedAt = Clock::now();
  const Finished finished = sweep.finish(30s);
  EXPECT_LT(Clock::now() - interruptedAt, 10s);
  EXPECT_EQ(finished.status, 1) << finished.err;
  EXPECT_NE(finished.out.find("interrupted"), std::string::npos) << finished.out;
  EXPECT_NE(finished.out.find("default     1"), std::string::npos) << "the run that Ctrl-C ended is measured\n"
                                                                   << finished.out;
  EXPECT_EQ(finished.err.find("failed"), std::string::npos) << finished.err;
}

TEST(SweepUsageTest, BadInputIsAUsageErrorAndNothingRuns) {
  const std::vector<std::vector<std::string>> cases{
      {"--variant", "no-colon"},
      {"--variant", "a/b:X=1"},
      {"--preset", "nope"},
      {"--variant", "x:A=1", "--program", "/nonexistent/probe"},
      {"--variants", "/nonexistent/variants.txt"},
      {"--sdl", "/nonexistent/libSDL2-2.0.so.0"},
      {"--variant", "x:A=1", "--variant", "x:B=1"},
      {"--variant", "x:A=1", "y:B=1"},  // one variant an occurrence
      {},
      {"--rounds", "0", "--variant", "x:A=1"},
  };
  for (const auto& arguments : cases) {
    const Finished sweep = runSweep(arguments, {}, 20s);
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_EQ(sweep.status, 2) << shown;
    EXPECT_EQ(sweep.err.find("runs of"), std::string::npos) << shown << ": it planned runs";
    EXPECT_NE(sweep.err.find_first_not_of(" \n"), std::string::npos) << shown << ": no message";
  }
  // Both occurrences are taken: what is refused is the name, not a second --variant.
  const Finished twice = runSweep({"--variant", "x:A=1", "--variant", "x:B=1"}, {}, 20s);
  EXPECT_NE(twice.err.find("two variants are named x"), std::string::npos) << twice.err;
}

TEST(SweepUsageTest, HelpHasTheExitStatusesAndVersionTheVersion) {
  const Finished help = runSweep({"--help"}, {}, 20s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 done; 1 a run failed"), std::string::npos) << help.out;
  const Finished version = runSweep({"--version"}, {}, 20s);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pollmeter-sweep ", 0), 0u) << version.out;
}

}  // namespace
