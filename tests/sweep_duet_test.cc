// Environment: none: the duets' probes are scripted in this process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/interrupts.h"
#include "sweep/duet.h"
#include "sweep/schedule.h"
#include "sweep/sweep.h"

namespace {

using Json = nlohmann::json;

TEST(DuetPlanTest, EachVariantsDuetsSwapTheCpusFromRoundToRoundInTheRoundOrderOfTheSeed) {
  constexpr std::size_t kVariants = 4;
  constexpr std::size_t kRounds = 6;
  const std::vector<PlannedDuet> duets = planDuets(kVariants, 1, kRounds, 9);
  // The order and padding are planRuns's of the variants after the first.
  const std::vector<PlannedRun> runs = planRuns(kVariants - 1, 1, kRounds, 9);
  ASSERT_EQ(duets.size(), runs.size());
  std::map<std::pair<std::size_t, std::size_t>, bool> swappedIn;  // (other, counted round)
  for (std::size_t index = 0; index < duets.size(); ++index) {
    const PlannedDuet& duet = duets[index];
    EXPECT_EQ(duet.other, runs[index].variant + 1);
    EXPECT_EQ(duet.round, runs[index].round);
    EXPECT_EQ(duet.warmup, runs[index].warmup);
    EXPECT_EQ(duet.padding, runs[index].padding);
    if (!duet.warmup) {
      EXPECT_TRUE(swappedIn.emplace(std::pair{duet.other, duet.round}, duet.swapped).second);
    }
  }
  for (std::size_t other = 1; other < kVariants; ++other)
    for (std::size_t round = 0; round < kRounds; ++round) {
      // Rounds 2k and 2k + 1 make a pair of both orders; within a round
      // the variants alternate them.
      EXPECT_NE(swappedIn.at({other, round}), round % 2 == 0 ? swappedIn.at({other, round + 1}) : swappedIn.at({other, round - 1}))
          << other << " " << round;
      if (other > 1) {
        EXPECT_NE(swappedIn.at({other, round}), swappedIn.at({other - 1, round}));
      }
    }
  const PlannedDuet first{0, 1, false, 0, false};
  EXPECT_EQ(duetCpu(first, {2, 4}, true), 2);
  EXPECT_EQ(duetCpu(first, {2, 4}, false), 4);
  const PlannedDuet swapped{1, 1, false, 0, true};
  EXPECT_EQ(duetCpu(swapped, {2, 4}, true), 4);
  EXPECT_EQ(duetCpu(swapped, {2, 4}, false), 2);
}

/// The siblings of a machine whose core c has the CPUs of `cores[c]`.
std::function<std::vector<int>(int)> coresOf(const std::vector<std::vector<int>>& cores) {
  return [cores](int cpu) {
    for (const std::vector<int>& core : cores)
      if (std::find(core.begin(), core.end(), cpu) != core.end()) return core;
    return std::vector<int>{cpu};
  };
}

TEST(DuetCpusTest, TwoCpusOfTwoCoresHighestFirstOffCpuZerosCore) {
  const auto interleaved = coresOf({{0, 4}, {1, 5}, {2, 6}, {3, 7}});
  const auto adjacent = coresOf({{0, 1}, {2, 3}, {4, 5}, {6, 7}});
  const auto single = coresOf({});
  const std::vector<int> eight{0, 1, 2, 3, 4, 5, 6, 7};
  const struct {
    const char* what;
    std::optional<std::vector<int>> pinned;
    std::vector<int> available;
    std::function<std::vector<int>(int)> siblings;
    std::optional<DuetCpus> expected;
    const char* error;
  } cases[]{
      {"--pin's two", std::vector<int>{2, 4}, eight, single, DuetCpus{2, 4}, ""},
      {"--pin of two threads of one core", std::vector<int>{2, 6}, eight, interleaved, std::nullopt,
       "threads of one core"},
      {"--pin of one", std::vector<int>{3}, eight, single, std::nullopt, "give two CPUs"},
      {"--pin of three", std::vector<int>{1, 2, 3}, eight, single, std::nullopt, "not 1-3"},
      {"one thread a core: the two highest", std::nullopt, eight, single, DuetCpus{6, 7}, ""},
      {"threads 4 apart: 7 and 6 are of cores 3 and 2", std::nullopt, eight, interleaved, DuetCpus{6, 7}, ""},
      {"threads side by side: 7, and 5 of the next core", std::nullopt, eight, adjacent, DuetCpus{5, 7}, ""},
      {"off CPU 0's core only one core is left: CPU 0's sibling then", std::nullopt, {0, 1, 2, 3},
       adjacent, DuetCpus{1, 3}, ""},
      {"two CPUs of two cores: both, CPU 0 among them", std::nullopt, {0, 1}, single, DuetCpus{0, 1}, ""},
      {"two threads of one core: none", std::nullopt, {0, 1}, adjacent, std::nullopt, "CPUs 0-1, of one core"},
      {"one CPU: none", std::nullopt, {3}, single, std::nullopt, "only CPUs 3"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    std::string error;
    EXPECT_EQ(duetCpus(each.pinned, each.available, each.siblings, error), each.expected);
    EXPECT_NE(error.find(each.error), std::string::npos) << error;
  }
}

/// A duet of `other` in `round`, its runs' p50s (and p99s, twice them);
/// none for a run that gave no figures.
DuetResult duetOf(std::size_t round, std::size_t other, std::optional<double> baseline, std::optional<double> run,
                  bool warmup = false) {
  const auto figures = [](std::optional<double> p50) {
    return p50 ? std::optional<UnitFigures>(UnitFigures{*p50, 2 * *p50}) : std::nullopt;
  };
  return {{round, other, warmup, 0, (round + other) % 2 == 0}, figures(baseline), figures(run)};
}

TEST(DuetFiguresTest, ACoreEffectAndSharedLoadCancelInThePairsAndAreMeasuredApart) {
  // The second CPU 25 % slower, the variant 10 % slower, and each duet
  // under a load of its own that both its runs share.
  const double loads[]{1.0, 1.4, 0.7, 1.9, 1.1, 0.8};
  std::vector<DuetResult> duets{duetOf(0, 1, 50.0, 1.0, true)};  // a warm-up, off by far: in no figure
  for (std::size_t round = 0; round < 6; ++round) {
    const bool swapped = (round + 1) % 2 == 0;
    const double load = loads[round];
    duets.push_back(duetOf(round, 1, load * (swapped ? 1.25 : 1), load * 1.1 * (swapped ? 1 : 1.25)));
  }
  const DuetFigures figures = duetFigures(duets, 1);
  ASSERT_EQ(figures.p50Ratios.size(), 3u);
  for (const double ratio : figures.p50Ratios) EXPECT_NEAR(ratio, 1.1, 1e-12);
  for (const double ratio : figures.p99Ratios) EXPECT_NEAR(ratio, 1.1, 1e-12);
  ASSERT_TRUE(figures.coreDifferencePercent);
  EXPECT_NEAR(*figures.coreDifferencePercent, 25, 1e-9);
  ASSERT_TRUE(figures.correlation);
  EXPECT_NEAR(*figures.correlation, 1, 1e-12);

  // A duet that failed takes its pair with it, and only its own; another
  // variant's duets are not this one's.
  duets[4].other.reset();
  duets.push_back(duetOf(0, 2, 1.0, 9.0));
  duets.push_back(duetOf(1, 2, 1.0, 9.0));
  const DuetFigures lost = duetFigures(duets, 1);
  EXPECT_EQ(lost.p50Ratios.size(), 2u);
  EXPECT_NEAR(*lost.coreDifferencePercent, 25, 1e-9);
  ASSERT_EQ(duetFigures(duets, 2).p50Ratios.size(), 1u);
  EXPECT_NEAR(duetFigures(duets, 2).p50Ratios.front(), 9, 1e-12);
  EXPECT_EQ(duetFigures(duets, std::nullopt).p50Ratios.size(), 3u);
  // Runs that take from each other, one the slower as the other is the
  // faster: a correlation of -1.
  std::vector<DuetResult> competing;
  for (std::size_t round = 0; round < 8; ++round) {
    const double share = 1 + 0.1 * static_cast<double>(round % 3);
    competing.push_back(duetOf(round, 1, share, 1.1 / share));
  }
  EXPECT_NEAR(*duetFigures(competing, 1).correlation, -1, 1e-12);
  EXPECT_FALSE(duetFigures({duetOf(0, 1, 1.0, 1.0), duetOf(1, 1, 1.0, 1.0)}, 1).correlation);
}

/// Probes in this process: each writes a report line a ms, its drain the
/// product of its variant's factor (FAKE_FACTOR), its CPU's (the second
/// CPU 25 % slower) and a load that changes from duet to duet and both its
/// runs share; every start and end request is logged.
class ScriptedLauncher final : public ProcessLauncher {
 public:
  static constexpr int kFirst = 2;
  static constexpr int kSecond = 4;
  std::vector<std::string> log;
  /// The start (from 1) at which this process is sent SIGINT, as a user's
  /// Ctrl-C would come; 0: never.
  std::size_t interruptAtStart = 0;

  using ProcessLauncher::start;
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>&, const std::vector<std::string>& environment,
                                      const Placement& placement, std::string&) override {
    double factor = 1;
    for (const std::string& entry : environment)
      if (entry.starts_with("FAKE_FACTOR=")) factor = std::stod(entry.substr(12));
    const int cpu = placement.cpus.size() == 1 ? placement.cpus.front() : -1;
    const double load = kLoads[(starts_ / 2) % std::size(kLoads)];
    ++starts_;
    log.push_back("start " + std::to_string(cpu));
    if (starts_ == interruptAtStart) (void)std::raise(SIGINT);
    const auto microseconds = static_cast<int>(std::lround(1000 * factor * load * (cpu == kSecond ? 1.25 : 1)));
    return std::make_unique<Child>(*this, cpu, microseconds);
  }
  std::vector<std::string> environment() const override { return {"PATH=/usr/bin"}; }

 private:
  static constexpr double kLoads[]{1.0, 1.2, 0.8, 1.6};

  class Child final : public ChildProcess {
   public:
    Child(ScriptedLauncher& launcher, int cpu, int microseconds)
        : launcher_(launcher), cpu_(cpu), microseconds_(microseconds) {}
    long id() const override { return 1'000'000 + cpu_; }
    void wait(std::chrono::milliseconds, std::string& out, std::string&) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (ended_) return;
      char line[96];
      (void)std::snprintf(line, sizeof line, "time: %d.%03dms | sample: %5d | events:  0\n", microseconds_ / 1000,
                          microseconds_ % 1000, microseconds_);
      out += line;
    }
    std::optional<ProcessEnd> end() override { return ended_ ? std::optional<ProcessEnd>(ProcessEnd{}) : std::nullopt; }
    void requestEnd() override {
      launcher_.log.push_back("end " + std::to_string(cpu_));
      ended_ = true;
    }
    void kill() override { ended_ = true; }
    std::vector<std::string> loadedSdl() const override { return {}; }

   private:
    ScriptedLauncher& launcher_;
    int cpu_;
    int microseconds_;
    bool ended_ = false;
  };

  std::size_t starts_ = 0;
};

/// What a scripted duet sweep of 12 rounds wrote, and its launcher's log.
struct DuetSweep {
  int status;
  std::string out;
  std::string errors;
  std::vector<std::string> log;
};

/// A duet sweep of the default and a variant 10 % slower, 12 rounds, in
/// `format`, on the scripted probes, SIGINT sent at start `interruptAtStart`
/// (0: never).
DuetSweep duetSweep(OutputFormat format, std::size_t interruptAtStart = 0) {
  ScriptedLauncher launcher;
  launcher.interruptAtStart = interruptAtStart;
  SweepOptions options;
  options.variants = {{"default", {}, ""}, {"slower", {{"FAKE_FACTOR", "1.1"}}, ""}};
  options.program = {"/fake/pollmeter"};
  options.limits.length = std::chrono::milliseconds(15);
  options.limits.grace = std::chrono::milliseconds(500);
  options.rounds = 12;
  options.seed = 3;
  options.duet = DuetCpus{ScriptedLauncher::kFirst, ScriptedLauncher::kSecond};
  options.output.format = format;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  SweepServices services{launcher};
  services.out = out;
  services.err = err;
  const int status = runSweep(options, services);
  const auto contents = [](std::FILE* file) {
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    (void)std::fclose(file);
    return text;
  };
  std::string written = contents(out);
  return {status, std::move(written), contents(err), launcher.log};
}

TEST(DuetSweepTest, BothRunsOfADuetGoAtOnceOnSwappedCpusAndTheCoreEffectCancels) {
  constexpr std::size_t kRounds = 12;
  const DuetSweep sweep = duetSweep(OutputFormat::kJson);
  const std::string& errors = sweep.errors;
  const std::vector<std::string>& log = sweep.log;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_EQ(sweep.status, kSweepDone) << errors;
  ASSERT_FALSE(document.is_discarded());

  // Both start before either is asked to end, the baseline's CPU first.
  ASSERT_EQ(log.size(), 4 * kRounds);
  for (std::size_t duet = 0; duet < kRounds; ++duet) {
    const std::string baselineCpu = std::to_string(duet % 2 == 0 ? ScriptedLauncher::kFirst : ScriptedLauncher::kSecond);
    const std::string otherCpu = std::to_string(duet % 2 == 0 ? ScriptedLauncher::kSecond : ScriptedLauncher::kFirst);
    EXPECT_EQ(log[4 * duet], "start " + baselineCpu) << duet;
    EXPECT_EQ(log[4 * duet + 1], "start " + otherCpu) << duet;
    EXPECT_TRUE(log[4 * duet + 2].starts_with("end ")) << duet;
    EXPECT_TRUE(log[4 * duet + 3].starts_with("end ")) << duet;
  }

  const Json& runs = document["sweep"]["runs"];
  ASSERT_EQ(runs.size(), 2 * kRounds);
  std::map<std::size_t, std::set<int>> cpusOfDuet;
  for (const Json& run : runs) {
    cpusOfDuet[run["duet"].get<std::size_t>()].insert(run["cpu"].get<int>());
    EXPECT_GT(run["lines"].get<int>(), 0) << run.dump();
  }
  ASSERT_EQ(cpusOfDuet.size(), kRounds);
  for (const auto& [duet, cpus] : cpusOfDuet) EXPECT_EQ(cpus.size(), 2u) << duet;
  EXPECT_EQ(document["sweep"]["duet"]["cpus"], Json::array({ScriptedLauncher::kFirst, ScriptedLauncher::kSecond}));
  EXPECT_NEAR(document["sweep"]["duet"]["core_difference_percent"].get<double>(), 25, 0.01);
  EXPECT_GT(document["sweep"]["duet"]["correlation"].get<double>(), 0.99);

  const Json& comparison = document["comparisons"][0];
  EXPECT_EQ(comparison["units"], "duet_pairs");
  EXPECT_EQ(comparison["baseline_units"], 6);
  // Each run's p50 is off by 25 % one way or the other; each pair's is not.
  EXPECT_NEAR(comparison["p50_ratio"].get<double>(), 1.1, 1e-3);
  EXPECT_NEAR(comparison["p50_ratio_interval"][0].get<double>(), 1.1, 1e-3);
  EXPECT_NEAR(comparison["p50_ratio_interval"][1].get<double>(), 1.1, 1e-3);
  EXPECT_EQ(comparison["verdict"], "slower");
  EXPECT_NEAR(comparison["core_difference_percent"].get<double>(), 25, 0.01);

  // The plan names each duet's CPUs.
  EXPECT_NE(errors.find("12 duets of 0.015 s, 12 rounds of 1 duet"), std::string::npos) << errors;
  EXPECT_NE(errors.find("round 2: slower on 2 with default on 4\n"), std::string::npos) << errors;
}

TEST(DuetSweepTest, TheTextSaysTheCpusTheirDifferenceAndTheCorrelation) {
  const DuetSweep sweep = duetSweep(OutputFormat::kText);
  ASSERT_EQ(sweep.status, kSweepDone) << sweep.errors;
  EXPECT_NE(sweep.out.find("duets: default and each other variant ran at once, one on CPU 2 and one on CPU 4, swapped "
                           "from duet to duet; a run on CPU 4 read 25.0 % slower than on CPU 2 (cancelled in each "
                           "pair); the two runs' p50s within a duet correlate at 1.00.\n"),
            std::string::npos)
      << sweep.out;
  EXPECT_NE(sweep.out.find("Intervals: 95 % over the duet pairs"), std::string::npos) << sweep.out;
  EXPECT_NE(sweep.out.find("1.1 [1.1, 1.1]"), std::string::npos) << sweep.out;
}

/// The sweep's handlers of the end requests while this lives; then none,
/// and any request that came forgotten.
class InterruptsCaught {
 public:
  InterruptsCaught() { catchInterrupts(); }
  InterruptsCaught(const InterruptsCaught&) = delete;
  InterruptsCaught& operator=(const InterruptsCaught&) = delete;
  ~InterruptsCaught() {
    catchInterrupts();
    for (const int signal : kEndRequests) (void)std::signal(signal, SIG_DFL);
  }
};

TEST(DuetSweepTest, AnInterruptionCutsBothRunsOfTheDuetShortAndStartsNoOther) {
  const InterruptsCaught caught;
  // As the second duet's second probe starts.
  const DuetSweep sweep = duetSweep(OutputFormat::kJson, 4);
  EXPECT_EQ(sweep.status, kSweepInterrupted + SIGINT) << sweep.errors;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sweep.out;
  const Json& runs = document["sweep"]["runs"];
  ASSERT_EQ(runs.size(), 4u) << runs.dump();
  for (std::size_t index = 0; index < runs.size(); ++index)
    EXPECT_EQ(runs[index]["interrupted"], index >= 2) << runs[index].dump();
  EXPECT_EQ(document["sweep"]["interrupted_by"], "SIGINT");
  EXPECT_EQ(sweep.log.size(), 8u) << "a probe started after the interruption";
  EXPECT_NE(sweep.errors.find("default, round 2, duet 2: cut short"), std::string::npos) << sweep.errors;
  EXPECT_NE(sweep.errors.find("slower, round 2, duet 2: cut short"), std::string::npos) << sweep.errors;
}

}  // namespace
