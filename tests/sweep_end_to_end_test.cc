// pollmeter-sweep run from outside on the real pollmeter, in a private Xvfb
// that each test starts itself; observed through its JSON, its files, its
// output and its exit status. The Xvfb and the runs are those of the one C++
// test harness, harness.h.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "display_test.h"
#include "harness.h"

namespace {

using Json = nlohmann::json;
using harness::Clock;
using harness::Finished;
using harness::PipedRun;
using namespace std::chrono_literals;

/// The sweep of `arguments`, placed where the system places each run
/// (--pin none) unless they give --pin: its placement probe is the case of
/// one test of its own, and would only lengthen the others.
Finished runSweep(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  std::chrono::seconds timeout) {
  std::vector<std::string> args{POLLMETER_SWEEP_PATH};
  args.insert(args.end(), arguments.begin(), arguments.end());
  if (std::find(arguments.begin(), arguments.end(), "--pin") == arguments.end()) args.insert(args.end(), {"--pin", "none"});
  PipedRun sweep(args, environment);
  return sweep.finish(timeout);
}

/// A line "Name:\tvalue" of /proc/PID/task/TID/status; empty when it is not there.
std::string statusField(pid_t pid, const std::string& task, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return {};
}

/// The first child of `pid`; none while it has none.
std::optional<pid_t> firstChild(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  if (children >> child) return child;
  return std::nullopt;
}

/// The threads of `pid`, by their ids.
std::vector<std::string> threadsOf(pid_t pid) {
  std::vector<std::string> tasks;
  std::error_code failure;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", failure))
    tasks.push_back(entry.path().filename().string());
  return tasks;
}

/// The CPUs of `set` as the kernel lists them in Cpus_allowed_list ("0,2-3").
std::string cpuList(const cpu_set_t& set) {
  std::string list;
  for (int first = 0; first < CPU_SETSIZE; ++first) {
    if (!CPU_ISSET(first, &set)) continue;
    int last = first;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    list += (list.empty() ? "" : ",") + std::to_string(first) + (last > first ? "-" + std::to_string(last) : "");
    first = last;
  }
  return list;
}

/// The CPUs this process may use less `cpu`, as Cpus_allowed_list lists them.
std::string cpusOtherThan(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  (void)::sched_getaffinity(0, sizeof set, &set);
  CPU_CLR(cpu, &set);
  return cpuList(set);
}

/// A private Xvfb for one test.
using SweepDisplayTest = harness::DisplayTest;

TEST_F(SweepDisplayTest, TwoVariantsWithARealHintAreComparedThroughTheJson) {
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("sweep-end-to-end-" + std::to_string(::getpid()));
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0,SDL_AUTO_UPDATE_SENSORS=0",
                                   "--seconds", "3", "--seed", "4", "--rounds", "2", "--json", "--save", saved.string()},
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
    const std::string capture = run["variant"].get<std::string>() + "-" + std::to_string(run["round"].get<int>());
    EXPECT_TRUE(std::filesystem::file_size(saved / (capture + ".txt")) > 0);
    // Its origin record: the probe, and the SDL and driver of its variant's check.
    std::ifstream file(saved / (capture + ".txt.origin.json"));
    const Json origin = Json::parse(file, nullptr, false);
    ASSERT_FALSE(origin.is_discarded()) << capture;
    EXPECT_EQ(origin["schema"], 1);
    EXPECT_EQ(origin["program"], (Json{{"name", "pollmeter"}, {"paced", false}, {"wait_ms", nullptr}}));
    const Json& variantSdl = document["sweep"]["variants"][run["variant"] == "default" ? 0 : 1]["sdl"];
    EXPECT_EQ(origin["sdl"], (Json{{"api", variantSdl["api"]}, {"version", variantSdl["version"]}})) << capture;
    EXPECT_EQ(origin["video_driver"], variantSdl["video_driver"]) << capture;
    EXPECT_EQ(origin["hints"].contains("SDL_AUTO_UPDATE_JOYSTICKS"), run["variant"] == "quiet") << origin.dump();
    EXPECT_EQ(origin["machine"]["kernel"], document["machine"]["system"]);
  }
  // Seed 4 draws the default first in round 1 and second in round 2.
  EXPECT_EQ(document["sweep"]["seed"], 4);
  EXPECT_NE(sweep.err.find("  seed 4: --seed 4 replays this order\n  round 1: default quiet\n  round 2: quiet default\n"),
            std::string::npos)
      << sweep.err;
  std::filesystem::remove_all(saved);
}

TEST_F(SweepDisplayTest, EveryMotionIsCounted) {
  const Finished sweep = runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--motions", "400",
                                   "--seconds", "3", "--seed", "4", "--rounds", "1", "--json"},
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
  // One variant, on an SDL with symbols where the build has one (SDL 2.32
  // from tools/build-sdl), so that the drain's SDL frames have names. The
  // grace is not what this tests: a probe under perf and the sanitizers
  // has been seen to take over 5 s to exit on a loaded machine.
  std::vector<std::string> environment{display_};
#ifdef POLLMETER_OTHER_SDL2_LIBDIR
  environment.push_back("LD_LIBRARY_PATH=" POLLMETER_OTHER_SDL2_LIBDIR);
#endif
  const Finished sweep =
      runSweep({"--profile", "--seconds", "2", "--grace", "30", "--rounds", "1"}, environment, 120s);
  if (sweep.status == 2 && sweep.err.find("--profile") != std::string::npos)
    GTEST_SKIP() << "perf cannot record here: " << sweep.err;
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_NE(sweep.out.find("one variant and no comparison"), std::string::npos) << sweep.out;
  const std::size_t drain = sweep.out.find("the drain: chains through runPass");
  ASSERT_NE(drain, std::string::npos) << sweep.out;
  for (const char* expected : {"by shared object", "top functions", "by SDL function", "libSDL2", "libc.so"})
    EXPECT_NE(sweep.out.find(expected, drain), std::string::npos) << expected << " in the drain's part of\n"
                                                                  << sweep.out;
  // The share of chains cut short is shown; how many perf could unwind is
  // the machine's and its load's (8 % cut short has been seen on a loaded
  // one), so whether it is warned of is checked on fixed tallies in the
  // unit tests, not here.
  EXPECT_NE(sweep.out.find("chains cut short"), std::string::npos) << sweep.out;
#ifdef POLLMETER_OTHER_SDL2_LIBDIR
  // SDL 2's SDL_PollEvent_REAL, and SDL's own functions under the drain.
  EXPECT_EQ(sweep.out.find("that SDL has no symbols"), std::string::npos) << sweep.out;
  const std::size_t named = sweep.out.find("_PumpEvents (libSDL2-2.0.so.0.", drain);
  EXPECT_NE(named, std::string::npos) << "SDL's pump named in the drain\n" << sweep.out;
#endif
}

/// How a sweep is interrupted: by which signal, and whether its output is
/// the JSON and its captures kept.
struct Interruption {
  const char* name;
  int signal;
  bool json;  ///< --json and --save; else the text, the captures in a folder of the sweep's own
};

void PrintTo(const Interruption& interruption, std::ostream* out) {
  *out << interruption.name << (interruption.json ? " --json --save" : "");
}

/// A sweep interrupted while its second run (quiet's) goes, once the first
/// (default's) has ended in full.
class SweepInterruptionTest : public SweepDisplayTest, public ::testing::WithParamInterface<Interruption> {};

/// The first file named `name` at most one folder below `folder`; none while
/// there is none.
std::optional<std::filesystem::path> findCapture(const std::filesystem::path& folder, const std::string& name) {
  std::error_code failure;
  if (std::filesystem::exists(folder / name, failure)) return folder / name;
  for (const auto& entry : std::filesystem::directory_iterator(folder, failure))
    if (std::filesystem::exists(entry.path() / name, failure)) return entry.path() / name;
  return std::nullopt;
}

TEST_P(SweepInterruptionTest, EndsTheRunCleanlyWritesWhatWasMeasuredAndLeavesNothingBehind) {
  const Interruption& test = GetParam();
  // The sweep's temporary folder, where it can be looked for and missed.
  const std::filesystem::path temporary =
      std::filesystem::temp_directory_path() / ("sweep-interrupted-" + std::to_string(::getpid()) + "-" + test.name);
  std::filesystem::create_directories(temporary);
  const std::filesystem::path saved = temporary / "saved";
  std::vector<std::string> args{POLLMETER_SWEEP_PATH, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0",
                                "--seconds", "3", "--seed", "4", "--rounds", "2"};
  if (test.json) args.insert(args.end(), {"--json", "--save", saved.string()});
  PipedRun sweep(args, {display_, "TMPDIR=" + temporary.string()});
  // Its first line in the capture: the second run has started SDL, and the
  // first has ended.
  std::optional<std::filesystem::path> second;
  for (const auto deadline = Clock::now() + 60s; Clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    second = findCapture(temporary, "quiet-1.txt");
    std::error_code failure;
    if (second && std::filesystem::file_size(*second, failure) > 0) break;
    second.reset();
  }
  ASSERT_TRUE(second) << "the second run wrote no line";
  const std::optional<pid_t> probe = firstChild(sweep.pid());
  ASSERT_TRUE(probe) << "no probe running";
  ASSERT_EQ(::kill(sweep.pid(), test.signal), 0);
  const auto interruptedAt = Clock::now();
  const Finished finished = sweep.finish(60s);
  // The run's grace (5 s) and a wide margin for a busy machine.
  EXPECT_LT(Clock::now() - interruptedAt, 30s);
  EXPECT_EQ(finished.status, 128 + test.signal) << finished.err;
  EXPECT_EQ(finished.err.find("failed"), std::string::npos) << finished.err;
  EXPECT_NE(finished.err.find("quiet, round 1: cut short after"), std::string::npos) << finished.err;
  if (test.json) {
    const Json document = Json::parse(finished.out, nullptr, false);
    ASSERT_FALSE(document.is_discarded()) << finished.out;
    const Json& runs = document["sweep"]["runs"];
    EXPECT_EQ(document["sweep"]["interrupted"], true);
    ASSERT_EQ(runs.size(), 2u) << "a run started after the interruption";
    EXPECT_EQ(runs[0]["interrupted"], false);
    EXPECT_EQ(runs[1]["interrupted"], true);
    EXPECT_EQ(runs[1]["failed"], false);
    EXPECT_EQ(document["sweep"]["variants"][0]["runs_measured"], 1);
    EXPECT_EQ(document["sweep"]["variants"][1]["runs_measured"], 0);
    EXPECT_EQ(document["captures"][1]["lines"], 0) << "the cut-short run's lines are in no figure";
    EXPECT_TRUE(std::filesystem::exists(saved / "default-1.txt"));
    EXPECT_FALSE(std::filesystem::exists(saved / "quiet-1.txt"));
    EXPECT_TRUE(std::filesystem::exists(saved / "quiet-1.txt.interrupted"));
    std::filesystem::remove_all(saved);
  } else {
    EXPECT_NE(finished.out.find("interrupted by " + std::string(test.name)), std::string::npos) << finished.out;
    EXPECT_NE(finished.out.find("default     1"), std::string::npos) << "the full run is measured\n" << finished.out;
    EXPECT_NE(finished.out.find("quiet       0"), std::string::npos) << "the cut-short run is not\n" << finished.out;
    EXPECT_NE(finished.out.find("cut short by the interruption (not in the figures):\n  quiet, round 1: "),
              std::string::npos)
        << finished.out;
  }
  EXPECT_TRUE(::kill(-*probe, 0) != 0 && errno == ESRCH) << "the probe's group " << *probe << " left behind";
  // The sweep's own folder of captures removed.
  EXPECT_TRUE(std::filesystem::is_empty(temporary)) << temporary;
  std::filesystem::remove_all(temporary);
}

INSTANTIATE_TEST_SUITE_P(Signals, SweepInterruptionTest,
                         ::testing::Values(Interruption{"SIGINT", SIGINT, false},
                                           Interruption{"SIGTERM", SIGTERM, false},
                                           Interruption{"SIGTERM", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<Interruption>& each) {
                           return std::string(each.param.name) + (each.param.json ? "Json" : "Text");
                         });

TEST_F(SweepDisplayTest, ThePlacementLeavesOutXvfbsCpuAndPinsTheRunsToTheOneItChoseAndTheSweepOffIt) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  std::vector<int> available;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &own)) available.push_back(cpu);
  if (available.size() < 2) GTEST_SKIP() << "one CPU: none to leave out for Xvfb";
  // Xvfb on the first CPU alone, each of its threads.
  cpu_set_t first;
  CPU_ZERO(&first);
  CPU_SET(available.front(), &first);
  for (const std::string& thread : threadsOf(server_->pid()))
    ASSERT_EQ(::sched_setaffinity(std::stoi(thread), sizeof first, &first), 0) << std::strerror(errno);

  PipedRun sweep({POLLMETER_SWEEP_PATH, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", "3",
                  "--rounds", "1", "--json"},
                 {display_});
  // Every placement run has ended and been reaped by then: the next child
  // is the first counted run's probe.
  ASSERT_TRUE(sweep.waitForError("pollmeter-sweep: placement: every run on CPU ", Clock::now() + 90s));
  std::optional<pid_t> probe;
  for (const auto deadline = Clock::now() + 10s; !probe && Clock::now() < deadline; std::this_thread::sleep_for(20ms))
    probe = firstChild(sweep.pid());
  ASSERT_TRUE(probe) << "no probe started";
  const std::string probeCpu = statusField(*probe, std::to_string(*probe), "Cpus_allowed_list");
  const std::string sweepCpus = statusField(sweep.pid(), std::to_string(sweep.pid()), "Cpus_allowed_list");
  const Finished finished = sweep.finish(60s);
  ASSERT_EQ(finished.status, 0) << finished.err;
  const Json document = Json::parse(finished.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << finished.out;
  const Json& placement = document["sweep"]["placement"];

  ASSERT_TRUE(placement["chosen"].is_number_integer()) << placement.dump();
  const int chosen = placement["chosen"].get<int>();
  EXPECT_NE(chosen, available.front());
  EXPECT_EQ(probeCpu, std::to_string(chosen));
  // The sweep keeps to the CPUs left out of the placement: Xvfb's, and the
  // one left to it.
  cpu_set_t leftOut;
  CPU_ZERO(&leftOut);
  for (const Json& cpu : placement["excluded"]) CPU_SET(cpu["cpu"].get<int>(), &leftOut);
  EXPECT_EQ(sweepCpus, available.size() >= 4 ? cpuList(leftOut) : cpusOtherThan(chosen));
  const std::string why = "Xvfb (pid " + std::to_string(server_->pid()) + ") is confined to it";
  EXPECT_NE(placement["excluded"].dump().find(R"({"cpu":)" + std::to_string(available.front()) + R"(,"why":")" + why),
            std::string::npos)
      << placement.dump();
  // Two or three CPUs leave one for the probe once Xvfb's and the sweep's
  // are out: nothing to choose between.
  EXPECT_EQ(placement["by"], available.size() >= 4 ? "probe" : "only-candidate") << placement.dump();
  for (const Json& core : placement["cores"]) EXPECT_NE(core["cpu"], available.front());
  if (available.size() >= 4) {
    EXPECT_EQ(placement["cores"].size(), available.size() - 2) << placement.dump();
  }
}

TEST_F(SweepDisplayTest, PinAndPriorityHoldForEveryThreadOfTheRunningProbe) {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (::sched_getaffinity(0, sizeof own, &own) != 0 || !CPU_ISSET(0, &own) || !CPU_ISSET(1, &own))
    GTEST_SKIP() << "needs CPUs 0 and 1: the probe on one, the sweep on the other";
  const struct {
    const char* pin;
    const char* priority;
    int policy;
    int level;  ///< the SCHED_FIFO priority, or the nice level
  } cases[] = {
      {"1", "fifo:5", SCHED_FIFO, 5},
      {"0", "nice:-5", SCHED_OTHER, -5},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.pin) + " " + test.priority);
    PipedRun sweep({POLLMETER_SWEEP_PATH, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", "4",
                    "--rounds", "1", "--pin", test.pin, "--priority", test.priority},
                   {display_});
    ASSERT_TRUE(sweep.waitForError("round 1:", Clock::now() + 10s));
    std::optional<pid_t> probe;
    for (const auto deadline = Clock::now() + 10s; !probe && Clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
      probe = firstChild(sweep.pid());
    ASSERT_TRUE(probe) << "no probe started";
    // Long enough for SDL to have started the threads it starts.
    std::this_thread::sleep_for(1500ms);
    const std::vector<std::string> threads = threadsOf(*probe);
    ASSERT_FALSE(threads.empty()) << "the probe ended early";
    for (const std::string& thread : threads) {
      SCOPED_TRACE("thread " + thread);
      EXPECT_EQ(statusField(*probe, thread, "Cpus_allowed_list"), test.pin);
      const pid_t tid = std::stoi(thread);
      EXPECT_EQ(::sched_getscheduler(tid), test.policy);
      if (test.policy == SCHED_FIFO) {
        sched_param parameter{};
        ASSERT_EQ(::sched_getparam(tid, &parameter), 0);
        EXPECT_EQ(parameter.sched_priority, test.level);
      } else if (tid == *probe) {
        // The nice level of the main thread only: SDL lowers some threads
        // of its own to 19 (SDLHotplugALSA).
        EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)), test.level);
      }
    }
    for (const std::string& thread : threadsOf(sweep.pid()))
      EXPECT_EQ(statusField(sweep.pid(), thread, "Cpus_allowed_list"), cpusOtherThan(std::stoi(test.pin)))
          << "the sweep's " << thread;
    const Finished finished = sweep.finish(60s);
    EXPECT_EQ(finished.status, 0) << finished.err;
  }
}

/// The children of `pid` now.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> all;
  for (pid_t child = 0; children >> child;) all.push_back(child);
  return all;
}

TEST_F(SweepDisplayTest, BothProbesOfADuetRunAtOnceEachOnItsOwnCpuAndTheJsonSaysWhich) {
  PipedRun sweep({POLLMETER_SWEEP_PATH, "--duet", "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", "3",
                  "--rounds", "2", "--seed", "4", "--json"},
                 {display_});
  if (!sweep.waitForError("round 1:", Clock::now() + 20s)) {
    const Finished refused = sweep.finish(30s);
    if (refused.err.find("--duet needs two CPUs on different cores") != std::string::npos)
      GTEST_SKIP() << refused.err;
    FAIL() << "no plan: " << refused.err;
  }
  // The CPUs of the two probes seen running at once.
  std::set<std::string> together;
  for (const auto deadline = Clock::now() + 20s; together.size() < 2 && Clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    const std::vector<pid_t> probes = childrenOf(sweep.pid());
    if (probes.size() != 2) continue;
    together.clear();
    for (const pid_t probe : probes)
      together.insert(statusField(probe, std::to_string(probe), "Cpus_allowed_list"));
  }
  const Finished finished = sweep.finish(90s);
  ASSERT_EQ(finished.status, 0) << finished.err;
  const Json document = Json::parse(finished.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << finished.out;
  const Json& cpus = document["sweep"]["duet"]["cpus"];
  ASSERT_EQ(cpus.size(), 2u) << document["sweep"].dump();
  EXPECT_EQ(together, (std::set<std::string>{std::to_string(cpus[0].get<int>()), std::to_string(cpus[1].get<int>())}))
      << "each probe pinned to one of the duet's CPUs, both running at once";
  // The baseline on the first CPU in the first duet, on the second in the next.
  std::vector<int> baselineCpus;
  for (const Json& run : document["sweep"]["runs"])
    if (run["variant"] == "default") baselineCpus.push_back(run["cpu"].get<int>());
  EXPECT_EQ(baselineCpus, (std::vector<int>{cpus[0].get<int>(), cpus[1].get<int>()}));
  EXPECT_EQ(document["comparisons"][0]["units"], "duet_pairs");
}

TEST(SweepUsageTest, APriorityNotPermittedIsAUsageErrorBeforeAnythingRuns) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv") || !std::filesystem::exists("/usr/bin/prlimit"))
    GTEST_SKIP() << "needs root, setpriv and prlimit to run the sweep as a user without the right";
  for (const char* priority : {"fifo:10", "nice:-5"}) {
    SCOPED_TRACE(priority);
    // nobody, with no capability and no allowance for real-time or lower
    // nice levels.
    PipedRun sweep({"/usr/bin/prlimit", "--rtprio=0", "--nice=0", "--", "/usr/bin/setpriv", "--reuid=nobody",
                    "--regid=nogroup", "--clear-groups", "--inh-caps=-all", "--bounding-set=-all",
                    POLLMETER_SWEEP_PATH, "--variant", "x:A=1", "--priority", priority},
                   {});
    const Finished finished = sweep.finish(20s);
    if (finished.err.find("--program: cannot find") != std::string::npos)
      GTEST_SKIP() << "nobody cannot reach the build: " << finished.err;
    EXPECT_EQ(finished.status, 2) << finished.err;
    EXPECT_NE(finished.err.find("--priority: cannot raise the probe to " + std::string(priority) +
                                ": not permitted"),
              std::string::npos)
        << finished.err;
    EXPECT_EQ(finished.err.find("runs of"), std::string::npos) << "it planned runs: " << finished.err;
  }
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
      {"--variant", "x:A=1", "--pin", "4096"},
      {"--variant", "x:A=1", "--pin", "0-"},
      {"--variant", "x:A=1", "--priority", "fifo:0"},
      {"--variant", "x:A=1", "--priority", "rr:5"},
  };
  for (const auto& arguments : cases) {
    const Finished sweep = runSweep(arguments, {}, 20s);
    std::string shown;
    for (const std::string& argument : arguments) shown += argument + " ";
    EXPECT_EQ(sweep.status, 2) << shown;
    EXPECT_EQ(sweep.err.find("runs of"), std::string::npos) << shown << ": it planned runs";
    EXPECT_NE(sweep.err.find_first_not_of(" \n"), std::string::npos) << shown << ": no message";
  }
  // --profile takes one variant alone: what is refused then is the probe.
  const Finished alone = runSweep({"--profile", "--program", "/nonexistent/probe"}, {}, 20s);
  EXPECT_EQ(alone.status, 2) << alone.err;
  EXPECT_NE(alone.err.find("--program: cannot find"), std::string::npos) << "--profile of one variant\n" << alone.err;
  const Finished none = runSweep({"--profile", "--no-default"}, {}, 20s);
  EXPECT_NE(none.err.find("nothing to run"), std::string::npos) << none.err;
  const Finished compared = runSweep({}, {}, 20s);
  EXPECT_NE(compared.err.find("or --profile for one alone"), std::string::npos) << compared.err;
  // Both occurrences are taken: what is refused is the name, not a second --variant.
  const Finished twice = runSweep({"--variant", "x:A=1", "--variant", "x:B=1"}, {}, 20s);
  EXPECT_NE(twice.err.find("two variants are named x"), std::string::npos) << twice.err;
  const Finished absent = runSweep({"--variant", "x:A=1", "--pin", "4096"}, {}, 20s);
  EXPECT_NE(absent.err.find("--pin: \"4096\" names CPU 4096, which is not one of this machine's"), std::string::npos)
      << absent.err;
}

TEST(SweepUsageTest, ADuetWithWhatCannotGoWithItIsAUsageErrorThatSaysWhy) {
  const struct {
    std::vector<std::string> arguments;
    const char* says;
  } cases[]{
      {{"--duet"}, "nothing to compare"},
      {{"--duet", "--profile"}, "--profile records one run at a time"},
      {{"--duet", "--variant", "x:A=1", "--profile"}, "--profile records one run at a time"},
      {{"--duet", "--variant", "x:A=1", "--motions", "100"}, "--motions and --inject put input into one window"},
      {{"--duet", "--variant", "x:A=1", "--inject", "keys:10"}, "--motions and --inject put input into one window"},
      {{"--duet", "--variant", "x:A=1", "--rounds", "5"}, "--duet --rounds 5: give an even number"},
      {{"--duet", "--variant", "x:A=1", "--pin", "0"}, "--duet --pin: give two CPUs, one for each run of a duet, not 0"},
  };
  for (const auto& each : cases) {
    const Finished sweep = runSweep(each.arguments, {}, 20s);
    std::string shown;
    for (const std::string& argument : each.arguments) shown += argument + " ";
    EXPECT_EQ(sweep.status, 2) << shown;
    EXPECT_NE(sweep.err.find(each.says), std::string::npos) << shown << "\n" << sweep.err;
    EXPECT_EQ(sweep.err.find("duets of"), std::string::npos) << shown << ": it planned duets";
  }
}

TEST(SweepUsageTest, AUsageErrorSaysPlainlyWhatIsWrongWithValuesFromOutsideEscaped) {
  const struct {
    std::vector<std::string> arguments;
    const char* inErrors;
  } cases[] = {
      {{"--variant", "x:A=1", "--program", ""}, "pollmeter-sweep: --program: no program given: name pollmeter,"},
      {{"--variant", "x:A=1", "--motion", "1000"},
       "The following arguments were not expected: --motion 1000\n--motion: did you mean --motions?\n"},
      {{"--variant", "x:A=1", "--sedonds=3"}, "--sedonds: did you mean --seconds?\n"},
      {{"--variant", "\x1b[31m\n:A=1"}, "\"\\x1b[31m\\x0a\" is not a variant name"},
      {{"--variant", "x:A\x1b[2J=1"}, "variant x: \"A\\x1b[2J=1\" is not VAR=VALUE"},
      {{"--seconds", "\x1b[31m"}, "--seconds: Value \\x1b[31m not in range"},
      {{"--variant", "x:A=1", "--program", "/nonexistent/\x1b[31m\nprobe"},
       "--program: cannot find /nonexistent/\\x1b[31m\\x0aprobe (not an executable file)"},
      {{"--variant", "x:A=1", "--label", "lab=ci"},
       "pollmeter-sweep: --label: labels only an exposition (--openmetrics or --prometheus-text)\n"},
      {{"--variant", "x:A=1", "--openmetrics", "--label", "\x1b[31m=y"}, "--label \\x1b[31m=y: "},
      {{"--variant", "x:A=1", "--csv", "--json"}, "--json excludes --csv\n"},
      {{"--variant", "x:A=1", "--openmetrics", "--prometheus-text"}, "--openmetrics excludes --prometheus-text\n"},
      {{"--no-default", "--variant", "x:A=1"}, "nothing to compare: give at least two variants"},
      {{"--driver", "x11,wayland"}, "--driver: \"x11,wayland\" is not a driver name"},
      {{"--variant", "x:A=1", "--motions", "10", "--inject", "motions:5"},
       "--inject motions:5: motions are injected once already (--motions)\n"},
      {{"--variant", "x:A=1", "--inject", "keys:5", "--inject", "keys:6"},
       "--inject keys:6: keys are injected once already\n"},
      {{"--variant", "x:A=1", "--inject", "\x1b[31m:5"}, "--inject \\x1b[31m:5: not KIND:RATE"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    const Finished sweep = runSweep(c.arguments, {}, 20s);
    EXPECT_EQ(sweep.status, 2) << shown << "\n" << sweep.err;
    EXPECT_NE(sweep.err.find(c.inErrors), std::string::npos) << shown << "\n" << sweep.err;
    EXPECT_EQ(sweep.err.find('\x1b'), std::string::npos) << shown << "\n" << sweep.err;
  }
}

TEST(SweepSdlUsageTest, AnSdlThatCannotBeHadIsAUsageErrorThatSaysWhy) {
  const harness::ScratchFolder emptyCache;
  const std::string cache = "XDG_CACHE_HOME=" + emptyCache.path().string();
  const struct {
    std::vector<std::string> arguments;
    const char* message;  ///< a part of standard error
  } cases[] = {
      {{"--sdl", "2.30"}, "no build of sdl2 2.30 in "},
      {{"--sdl", "3.4"}, "no build of sdl3 3.4 in "},
      {{"--sdl", "3.4-native"}, "tools/build-sdl --version 3.4 sdl3 linux builds it"},
      {{"--sdl", "9.0"}, "--sdl 9.0: not a version of the builds"},
      {{"--sdl", "a=" POLLMETER_SWEEP_PATH, "--sdl", "a=" POLLMETER_SWEEP_PATH}, "two variants are named a"},
      {{"--sdl", "/nonexistent/libSDL2-2.0.so.0"}, "--sdl: no such library"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.arguments.back());
    const Finished sweep = runSweep(test.arguments, {cache}, 20s);
    EXPECT_EQ(sweep.status, 2) << sweep.err;
    EXPECT_NE(sweep.err.find(test.message), std::string::npos) << sweep.err;
    EXPECT_EQ(sweep.err.find("runs of"), std::string::npos) << "it planned runs: " << sweep.err;
  }
}

TEST(SweepSdlUsageTest, WithNoDisplayReachableTheSweepSaysSoAndMeasuresNothing) {
  // What a desktop session without its display leaves: no DISPLAY, no
  // WAYLAND_DISPLAY, a runtime folder with no compositor's socket in it.
  const harness::ScratchFolder runtime;
  const Finished sweep =
      runSweep({"--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", "0.5", "--rounds", "1"},
               {"XDG_RUNTIME_DIR=" + runtime.path().string()}, 30s);
  EXPECT_EQ(sweep.status, 2) << sweep.err;
  EXPECT_NE(sweep.err.find("no display reachable"), std::string::npos) << sweep.err;
  EXPECT_NE(sweep.err.find("DISPLAY is unset, WAYLAND_DISPLAY is unset"), std::string::npos) << sweep.err;
  EXPECT_EQ(sweep.err.find("runs of"), std::string::npos) << "it planned runs: " << sweep.err;
}

TEST_F(SweepDisplayTest, AnSdlOfTheCacheIsTheOneEveryRunLoadedAndItsDriverIsNamed) {
#if defined(SWEEP_SDL2_PREFIX) && defined(SWEEP_SDL3_PREFIX)
  // The cache that holds the builds the tests were configured with.
  const std::filesystem::path cache = std::filesystem::path(SWEEP_SDL2_PREFIX).parent_path();
  std::vector<std::string> arguments{"--sdl", "2.32", "--sdl", "3.4", "--seconds", "0.5", "--rounds", "1", "--json"};
  const bool native = std::filesystem::exists(std::filesystem::path(POLLMETER_SWEEP_PATH).parent_path() / "sdl3");
  if (native) arguments.insert(arguments.end(), {"--sdl", "3.4-native"});
  const Finished sweep =
      runSweep(arguments, {display_, "XDG_CACHE_HOME=" + cache.parent_path().string()}, 60s);
  ASSERT_EQ(sweep.status, 0) << sweep.err;
  const Json document = Json::parse(sweep.out, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << sweep.out;
  const struct {
    const char* variant;
    const char* api;
    const char* version;  ///< the start of the version
    std::vector<std::string> files;  ///< the starts of the file names loaded
  } cases[] = {
      {"sdl-2.32", "sdl2", "2.32.", {"libSDL2-2.0.so.0.3200."}},
      {"sdl-3.4", "sdl2-compat", "3.4.", {"libSDL2-2.0.so.0.3200.", "libSDL3.so.0.4."}},
      {"sdl-3.4-native", "sdl3", "3.4.", {"libSDL3.so.0.4."}},
  };
  for (const auto& test : cases) {
    if (!native && std::string(test.variant) == "sdl-3.4-native") continue;
    SCOPED_TRACE(test.variant);
    const auto variant = std::find_if(document["sweep"]["variants"].begin(), document["sweep"]["variants"].end(),
                                      [&](const Json& each) { return each["name"] == test.variant; });
    ASSERT_NE(variant, document["sweep"]["variants"].end());
    const Json& sdl = (*variant)["sdl"];
    EXPECT_EQ(sdl["api"], test.api) << sdl.dump();
    EXPECT_EQ(sdl["version"].get<std::string>().rfind(test.version, 0), 0u) << sdl.dump();
    EXPECT_EQ(sdl["video_driver"], "x11") << sdl.dump();
    std::vector<std::string> asked;
    for (const Json& library : sdl["libraries"]) asked.push_back(library["path"]);
    ASSERT_EQ(asked.size(), test.files.size()) << sdl.dump();
    for (std::size_t index = 0; index < asked.size(); ++index) {
      EXPECT_EQ(asked[index].rfind(std::filesystem::canonical(cache).string(), 0), 0u) << asked[index];
      EXPECT_EQ(std::filesystem::path(asked[index]).filename().string().rfind(test.files[index], 0), 0u)
          << asked[index];
    }
    // What the probe had mapped, read in its /proc/PID/maps while it ran.
    for (const Json& run : document["sweep"]["runs"]) {
      if (run["variant"] != test.variant) continue;
      EXPECT_FALSE(run["failed"].get<bool>()) << run.dump();
      std::vector<std::string> loaded;
      for (const Json& library : run["sdl"]) loaded.push_back(library["path"]);
      for (const std::string& path : asked)
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), path), loaded.end()) << path << " in " << run.dump();
    }
  }
  if (!native) return;
  // The SDL 3 program as every variant's probe: SDL 3 throughout, and an
  // SDL that swaps libSDL2 refused.
  const std::string cacheHome = "XDG_CACHE_HOME=" + cache.parent_path().string();
  const Finished mixed = runSweep({"--program", "sdl3/pollmeter", "--sdl", "2.32"}, {display_, cacheHome}, 30s);
  EXPECT_EQ(mixed.status, 2) << mixed.err;
  EXPECT_NE(mixed.err.find("--program sdl3/pollmeter is an SDL 3 one"), std::string::npos) << mixed.err;
  const Finished sdl3 = runSweep({"--program", "sdl3/pollmeter", "--sdl", "3.4-native", "--seconds", "0.5",
                                  "--rounds", "1", "--json"},
                                 {display_, cacheHome}, 60s);
  ASSERT_EQ(sdl3.status, 0) << sdl3.err;
  const Json onSdl3 = Json::parse(sdl3.out, nullptr, false);
  ASSERT_FALSE(onSdl3.is_discarded()) << sdl3.out;
  for (const Json& variant : onSdl3["sweep"]["variants"]) {
    EXPECT_EQ(variant["sdl"]["api"], "sdl3") << variant.dump();
    EXPECT_EQ(std::filesystem::path(variant["program"].get<std::string>()).parent_path().filename(), "sdl3");
  }
#else
  GTEST_SKIP() << "configured without the SDL builds of tools/build-sdl (tools/build)";
#endif
}

TEST_F(SweepDisplayTest, ALibraryThatSdlDoesNotLoadIsRefusedBeforeAnyRun) {
  // A file that is no SDL: SDL's dynamic API would fall back to the SDL the
  // probe links.
  const Finished sweep = runSweep({"--sdl", POLLMETER_SWEEP_PATH, "--seconds", "0.5", "--rounds", "1"},
                                  {display_}, 30s);
  EXPECT_EQ(sweep.status, 2) << sweep.err;
  EXPECT_NE(sweep.err.find("SDL under its environment loaded the SDL "), std::string::npos) << sweep.err;
  EXPECT_NE(sweep.err.find("not " + std::filesystem::canonical(POLLMETER_SWEEP_PATH).string() +
                           " that its variant asks for"),
            std::string::npos)
      << sweep.err;
  EXPECT_EQ(sweep.err.find("runs of"), std::string::npos) << "it planned runs: " << sweep.err;
}

TEST(SweepUsageTest, HelpHasTheExitStatusesAndVersionTheVersion) {
  const Finished help = runSweep({"--help"}, {}, 20s);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status: 0 done; 1 a run failed"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("128 plus the signal's number"), std::string::npos) << help.out;
  const Finished version = runSweep({"--version"}, {}, 20s);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("pollmeter-sweep ", 0), 0u) << version.out;
}

}  // namespace
