// The placement probe on a launcher whose probes are scripted: each writes
// report lines whose drain is the one its CPU and its run on that CPU are
// given, so that the choice, the warning and the candidates can be checked
// against figures known beforehand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sweep/placement_probe.h"
#include "sweep/sweep.h"
#include "tests/harness.h"

namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

/// A probe that writes a report line of `drainMs` at each look until it is
/// asked to end, then ends with status 0.
class ScriptedProbe final : public ChildProcess {
 public:
  explicit ScriptedProbe(double drainMs) : ticks_(static_cast<long>(drainMs * 1000)) {}
  long id() const override { return 1; }
  void wait(milliseconds timeout, std::string& out, std::string&) override {
    std::this_thread::sleep_for(timeout);
    if (ended_) return;
    // 1 MHz ticks, as sweep_fake_probe writes them.
    char line[96];
    (void)std::snprintf(line, sizeof line, "time: %ld.%03ldms | sample: %5ld | events:  0\n", ticks_ / 1000,
                        ticks_ % 1000, ticks_);
    out += line;
  }
  std::optional<ProcessEnd> end() override { return ended_ ? std::optional(ProcessEnd{true, 0}) : std::nullopt; }
  void requestEnd() override { ended_ = true; }
  void kill() override { ended_ = true; }
  std::vector<std::string> loadedSdl() const override { return {}; }

 private:
  long ticks_;
  bool ended_ = false;
};

/// Starts ScriptedProbes: the nth start on a CPU draws the nth of that
/// CPU's drains (the last again once they run out); keeps the CPUs of
/// every start.
class ScriptedLauncher final : public ProcessLauncher {
 public:
  explicit ScriptedLauncher(std::map<int, std::vector<double>> drains) : drains_(std::move(drains)) {}
  using ProcessLauncher::start;
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>&, const std::vector<std::string>&,
                                      const Placement& placement, std::string&) override {
    starts_.push_back(placement.cpus);
    const int cpu = placement.cpus.size() == 1 ? placement.cpus.front() : -1;
    const std::vector<double>& script = drains_.contains(cpu) ? drains_.at(cpu) : fallback_;
    const std::size_t nth = runsOn_[cpu]++;
    return std::make_unique<ScriptedProbe>(script[std::min(nth, script.size() - 1)]);
  }
  std::vector<std::string> environment() const override { return {"PATH=/usr/bin"}; }
  /// The CPUs of each start, in order.
  const std::vector<std::vector<int>>& starts() const { return starts_; }

 private:
  std::map<int, std::vector<double>> drains_;
  std::vector<double> fallback_{5.0};
  std::map<int, std::size_t> runsOn_;
  std::vector<std::vector<int>> starts_;
};

class NeverInterrupted final : public RunObserver {
 public:
  void measuring(const ChildProcess&, milliseconds, milliseconds) override {}
  void measured(const ChildProcess&) override {}
  bool interrupted() override { return false; }
};

/// `layout`'s placement runs, short, on `launcher`, at the default threshold.
SweepPlacement placed(const CpuLayout& layout, ScriptedLauncher& launcher, double thresholdPercent = 2) {
  PlacementRequest request{{"probe"}, {}, std::nullopt, {}, layout, thresholdPercent};
  request.limits.length = milliseconds(40);
  request.limits.grace = milliseconds(500);
  NeverInterrupted observer;
  std::FILE* err = std::tmpfile();
  SweepPlacement placement = probePlacement(request, launcher, observer, err);
  (void)std::fclose(err);
  return placement;
}

/// CPUs 0 to `count` - 1, each a core of its own, no display server confined.
CpuLayout plainLayout(int count) {
  CpuLayout layout;
  for (int cpu = 0; cpu < count; ++cpu) layout.available.push_back(cpu);
  layout.displayServers.push_back({42, "Xvfb", layout.available});
  return layout;
}

TEST(SweepPlacementTest, ChoosesTheCoreWhoseSlowestRunIsFastestAfterTryingEachInTurn) {
  // CPU 1 has the lowest median and the fastest run, but a wide spread;
  // CPU 2 is steady and nearly as fast; CPU 4 is left to the sweep.
  ScriptedLauncher launcher({{0, {10, 10}}, {1, {6, 11}}, {2, {9, 9.2}}, {3, {12, 12}}});
  const SweepPlacement placement = placed(plainLayout(5), launcher);
  EXPECT_EQ(placement.by, "probe");
  EXPECT_EQ(placement.cpus, std::vector<int>{2});
  // Round 1 up, round 2 down: no CPU always first or last.
  const std::vector<std::vector<int>> order{{0}, {1}, {2}, {3}, {3}, {2}, {1}, {0}};
  EXPECT_EQ(launcher.starts(), order);
  ASSERT_EQ(placement.cores.size(), 4u);
  EXPECT_EQ(placement.cores[1].runs, (std::vector<double>{6, 11}));
  EXPECT_DOUBLE_EQ(placement.cores[1].p50Ms, 8.5);
  ASSERT_EQ(placement.excluded.size(), 1u);
  EXPECT_EQ(placement.excluded[0].cpu, 4);
  EXPECT_NE(placement.summary.find("CPU 2"), std::string::npos) << placement.summary;
}

TEST(SweepPlacementTest, WarnsWhenTheCoresDifferBeyondTheThresholdNamingTheFastAndTheSlow) {
  const struct {
    std::map<int, std::vector<double>> drains;
    double threshold;
    const char* warning;  ///< none: no warning
  } cases[] = {
      {{{0, {8.6}}, {1, {8.7}}, {2, {11}}, {3, {13.1}}}, 2,
       "cores differ by 52 %: CPUs 0-1 fast (p50 8.600-8.700 ms), CPUs 2-3 slow (11.00-13.10 ms)"},
      {{{0, {10}}, {1, {10.05}}, {2, {10.15}}, {3, {10}}}, 2, nullptr},
      // The same cores, a threshold below their spread.
      {{{0, {10}}, {1, {10.05}}, {2, {10.15}}, {3, {10}}}, 1,
       "cores differ by 1.5 %: CPUs 0-1,3 fast (p50 10.00-10.05 ms), CPU 2 slow (10.15 ms)"},
  };
  for (const auto& c : cases) {
    ScriptedLauncher launcher(c.drains);
    const SweepPlacement placement = placed(plainLayout(5), launcher, c.threshold);
    if (c.warning == nullptr) EXPECT_FALSE(placement.warning) << *placement.warning;
    else EXPECT_EQ(placement.warning.value_or("none"), c.warning);
  }
}

TEST(SweepPlacementTest, LeavesOutTheDisplayServersCpusAndKeepsItsCoreForTheSweep) {
  // Three cores of two threads each, (0,3) (1,4) (2,5); Xvfb confined to 0,
  // a compositor that may run anywhere.
  CpuLayout layout;
  layout.available = {0, 1, 2, 3, 4, 5};
  layout.siblings = {{0, {0, 3}}, {1, {1, 4}}, {2, {2, 5}}, {3, {0, 3}}, {4, {1, 4}}, {5, {2, 5}}};
  layout.displayServers = {{77, "Xvfb", {0}}, {78, "weston", {0, 1, 2, 3, 4, 5}}};
  ScriptedLauncher launcher({{1, {9}}, {2, {9}}, {4, {9}}, {5, {9}}});
  const SweepPlacement placement = placed(layout, launcher);
  for (const std::vector<int>& cpus : launcher.starts()) {
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_NE(cpus.front(), 0);
    EXPECT_NE(cpus.front(), 3);
  }
  ASSERT_EQ(placement.excluded.size(), 2u);
  EXPECT_EQ(placement.excluded[0].cpu, 0);
  EXPECT_EQ(placement.excluded[0].why, "Xvfb (pid 77) is confined to it");
  EXPECT_EQ(placement.excluded[1].cpu, 3);
  EXPECT_EQ(placement.excluded[1].why, "left to the sweep and its injector");
  EXPECT_EQ(launcher.starts().size(), 4 * kPlacementRuns);
}

TEST(SweepPlacementTest, ACoreSharedWithTheDisplayServerIsChosenOnlyWhenNoOtherWasMeasured) {
  std::vector<SweepPlacementCore> cores{{1, 8, {8}, true}, {2, 9, {9}, false}, {4, 9.5, {9.5}, false}};
  EXPECT_EQ(steadiestCore(cores), 2);
  cores = {{1, 8, {8}, true}, {3, 9, {9}, true}, {2, 0, {}, false}};
  EXPECT_EQ(steadiestCore(cores), 1);
  EXPECT_EQ(steadiestCore({}), std::nullopt);
}

TEST(SweepPlacementTest, WithFewerThanTwoCandidatesNothingIsProbed) {
  const struct {
    std::vector<int> available;
    std::vector<int> xvfbAllowed;
    const char* by;
    std::vector<int> cpus;
  } cases[] = {
      {{0, 1}, {0, 1}, "only-candidate", {0}},  // 1 left to the sweep
      {{0, 1}, {0}, "only-candidate", {1}},     // the sweep shares Xvfb's CPU
      {{5}, {5}, "only-candidate", {5}},
      {{}, {}, "none", {}},
  };
  for (const auto& c : cases) {
    CpuLayout layout;
    layout.available = c.available;
    layout.displayServers = {{9, "Xvfb", c.xvfbAllowed}};
    ScriptedLauncher launcher({});
    const SweepPlacement placement = placed(layout, launcher);
    EXPECT_TRUE(launcher.starts().empty());
    EXPECT_EQ(placement.by, c.by);
    EXPECT_EQ(placement.cpus, c.cpus);
    EXPECT_TRUE(placement.cores.empty());
  }
}

TEST(SweepPlacementTest, TheSweepPinsEveryRunToTheChosenCpuMovesOffItAndRecordsIt) {
  ScriptedLauncher launcher({{0, {9}}, {1, {6}}, {2, {9}}});
  SweepOptions options;
  options.variants = {{"default", {}, ""}, {"other", {{"A", "1"}}, ""}};
  options.program = {"probe"};
  options.limits.length = milliseconds(40);
  options.limits.grace = milliseconds(500);
  options.rounds = 2;
  options.output.format = OutputFormat::kJson;
  options.placementProbe = plainLayout(4);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::vector<std::vector<int>> keptOff;
  SweepServices services{launcher};
  services.out = out;
  services.err = err;
  services.keepOff = [&keptOff](const std::vector<int>& cpus, std::string&) {
    keptOff.push_back(cpus);
    return true;
  };
  const std::string plan = planText(options);
  EXPECT_EQ(runSweep(options, services), kSweepDone);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  (void)std::fclose(out);
  (void)std::fclose(err);

  EXPECT_NE(plan.find("  placement: first 2 runs of 0.6 s on each of CPUs 0-2"), std::string::npos) << plan;
  const std::vector<std::vector<int>>& starts = launcher.starts();
  ASSERT_EQ(starts.size(), 3 * kPlacementRuns + 4);
  for (std::size_t index = 3 * kPlacementRuns; index < starts.size(); ++index)
    EXPECT_EQ(starts[index], std::vector<int>{1}) << index;
  EXPECT_EQ(keptOff, (std::vector<std::vector<int>>{{0, 1, 2}, {1}}));
  const Json document = Json::parse(text, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << text;
  const Json& placement = document["sweep"]["placement"];
  EXPECT_EQ(placement["by"], "probe");
  EXPECT_EQ(placement["chosen"], 1);
  EXPECT_EQ(placement["cores"].size(), 3u);
  EXPECT_DOUBLE_EQ(placement["cores"][1]["p50_ms"].get<double>(), 6.0);
  EXPECT_EQ(placement["excluded"][0]["cpu"], 3);
  EXPECT_TRUE(placement["warning"].get<std::string>().starts_with("cores differ by 50 %")) << placement.dump();
}

TEST(SweepDisplayServersTest, TheServerOfTheProbesDisplayIsFoundByItsSocketAndNoOther) {
  // Two of each, so that the one of another display cannot pass for it.
  harness::Xvfb ours;
  harness::Xvfb other;
  ASSERT_EQ(ours.failure(), "");
  ASSERT_EQ(other.failure(), "");
  std::vector<DisplayServerProcess> found = displayServers({"DISPLAY=" + ours.display() + ".0", "PATH=/usr/bin"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, ours.pid());
  EXPECT_EQ(found[0].name, "Xvfb");
  EXPECT_FALSE(found[0].allowed.empty());

  harness::Weston compositor("");
  harness::Weston otherCompositor("");
  ASSERT_EQ(compositor.failure(), "");
  ASSERT_EQ(otherCompositor.failure(), "");
  std::vector<std::string> wayland = compositor.programEnvironment();
  std::erase_if(wayland, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
  found = displayServers(wayland);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, compositor.pid());
  EXPECT_EQ(found[0].name, "weston");
}

}  // namespace
