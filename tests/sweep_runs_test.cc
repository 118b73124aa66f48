// The sweep over runs of small fake probes (sweep_fake_probe): how runs that
// fail are reported, and that the runs that went well are still compared.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/interrupts.h"
#include "summary/origin_check.h"
#include "sweep/schedule.h"
#include "sweep/sweep.h"
#include "tests/harness.h"
#include "wrapped_launcher.h"

namespace {

using Json = nlohmann::json;

/// A sweep of the fake probe with `variants` after "default", its JSON and
/// status.
struct SweepResult {
  int status;
  Json document;
  std::string errors;
  std::string output;  ///< standard output as written
};

/// The system's processes, except that each says it loaded the SDL files
/// `loaded` names: a probe on another SDL than it was asked to run on.
class LoadedSdlLauncher final : public WrappingLauncher {
 public:
  explicit LoadedSdlLauncher(std::vector<std::string> loaded) : loaded_(std::move(loaded)) {}

 private:
  class Child final : public ForwardingChild {
   public:
    Child(std::unique_ptr<ChildProcess> child, std::vector<std::string> loaded)
        : ForwardingChild(std::move(child)), loaded_(std::move(loaded)) {}
    std::vector<std::string> loadedSdl() const override { return loaded_; }

   private:
    std::vector<std::string> loaded_;
  };

  std::unique_ptr<ChildProcess> wrap(std::unique_ptr<ChildProcess> child) override {
    return std::make_unique<Child>(std::move(child), loaded_);
  }

  std::vector<std::string> loaded_;
};

/// The system's processes, each child's id kept; the `interruptedRun`th run
/// (from 1) raises `signal` in this process once it has written
/// `linesFirst` lines (0: at its first look), as a user's Ctrl-C or kill
/// would come.
class ObservedLauncher final : public WrappingLauncher {
 public:
  ObservedLauncher() = default;
  ObservedLauncher(std::size_t interruptedRun, int signal, std::size_t linesFirst)
      : interruptedRun_(interruptedRun), signal_(signal), linesFirst_(linesFirst) {}
  /// The ids of the children started, in order: each its group's.
  const std::vector<long>& ids() const { return ids_; }

 private:
  class Child final : public ForwardingChild {
   public:
    Child(std::unique_ptr<ChildProcess> child, int signal, std::size_t linesFirst)
        : ForwardingChild(std::move(child)), signal_(signal), linesFirst_(linesFirst) {}
    void wait(std::chrono::milliseconds timeout, std::string& out, std::string& err) override {
      if (!raised_ && lines_ >= linesFirst_) {
        raised_ = true;
        (void)std::raise(signal_);
      }
      const std::size_t before = out.size();
      ForwardingChild::wait(timeout, out, err);
      lines_ += static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), '\n'));
    }

   private:
    int signal_;
    std::size_t linesFirst_;
    std::size_t lines_ = 0;
    bool raised_ = false;
  };

  std::unique_ptr<ChildProcess> wrap(std::unique_ptr<ChildProcess> child) override {
    ids_.push_back(child->id());
    if (ids_.size() != interruptedRun_) return child;
    return std::make_unique<Child>(std::move(child), signal_, linesFirst_);
  }

  std::vector<long> ids_;
  std::size_t interruptedRun_ = 0;
  int signal_ = 0;
  std::size_t linesFirst_ = 0;
};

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

/// True once no process is left in the group `id`.
bool groupGone(long id) { return ::kill(-static_cast<pid_t>(id), 0) != 0 && errno == ESRCH; }

/// The seed of sweepOf's sweeps: its first two rounds of two variants run the
/// default first, then second.
constexpr std::uint64_t kSweepSeed = 4;

SweepResult sweepOf(std::vector<Variant> variants, std::size_t rounds = 2, std::string program = FAKE_PROBE_PATH,
                    std::size_t warmup = 0, std::string save = {}, ProcessLauncher* launcherUsed = nullptr,
                    OutputFormat format = OutputFormat::kJson, std::vector<VariantSdl> sdl = {},
                    bool failIfSlower = false) {
  SweepOptions options;
  options.failIfSlower = failIfSlower;
  options.sdl = std::move(sdl);
  options.warmup = warmup;
  options.save = std::move(save);
  options.variants.push_back({"default", {}, ""});
  options.variants.insert(options.variants.end(), variants.begin(), variants.end());
  options.program = {std::move(program)};
  options.limits.length = std::chrono::milliseconds(300);
  options.limits.grace = std::chrono::milliseconds(500);
  options.limits.startup = std::chrono::milliseconds(2000);
  options.rounds = rounds;
  options.seed = kSweepSeed;
  options.output.format = format;
  std::unique_ptr<ProcessLauncher> launcher = systemLauncher();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  SweepServices services{launcherUsed != nullptr ? *launcherUsed : *launcher};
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
  SweepResult result{status, Json::parse(document, nullptr, false), contents(err), document};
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
  // The same program on both sides: never beyond the threshold, whatever
  // the four runs of each show of a busy machine.
  EXPECT_NE(result.document["comparisons"][0]["verdict"], "slower");
  EXPECT_NE(result.document["comparisons"][0]["verdict"], "faster");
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

/// The table lines of a Markdown output, each without its first cell (the
/// name, which the two programs give differently).
std::vector<std::string> tableWithoutNames(const std::string& text) {
  std::vector<std::string> rows;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::size_t second = text.find('|', start + 1);
    if (text[start] == '|' && second < end) rows.push_back(text.substr(second, end - second));
    start = end + 1;
  }
  return rows;
}

TEST(SweepRunsTest, TheSummaryOfItsSavedRunsPrintsTheSameFiguresAsTheSweep) {
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("sweep-alike-" + std::to_string(std::random_device()()));
  // Four rounds: the fewest runs a side that give an interval at 95 %.
  const SweepResult sweep =
      sweepOf({{"same", {{"SOME_SETTING", "1"}}, ""}}, 4, FAKE_PROBE_PATH, 0, saved.string(), nullptr,
              OutputFormat::kMarkdown);
  ASSERT_EQ(sweep.status, kSweepDone) << sweep.errors;
  std::vector<std::string> args{POLLMETER_SUMMARY_PATH, "--markdown"};
  for (const char* variant : {"default", "same"}) {
    args.emplace_back("--runs");
    for (int round = 1; round <= 4; ++round)
      args.push_back((saved / (std::string(variant) + "-" + std::to_string(round) + ".txt")).string());
  }
  harness::PipedRun summary(args, {});
  const harness::Finished summarised = summary.finish(std::chrono::seconds(30));
  std::filesystem::remove_all(saved);
  ASSERT_EQ(summarised.status, 0) << summarised.err;
  // The drains' table first; the second, of the runs' start-up and CPU
  // time, is the sweep's own.
  const std::vector<std::string> tables = tableWithoutNames(sweep.output);
  ASSERT_EQ(tables.size(), 8U) << sweep.output;
  const std::vector<std::string> swept(tables.begin(), tables.begin() + 4);
  EXPECT_NE(swept[3].find(" ["), std::string::npos) << "an interval: " << swept[3];
  // The header with the intervals' level, then each side's runs, p50,
  // ratios with their intervals, p99 and verdict, cell for cell.
  EXPECT_EQ(tableWithoutNames(summarised.out), swept) << sweep.output << "\n" << summarised.out;
}

TEST(SweepRunsTest, WarmUpRunsComeFirstAreKeptAndMarkedAndAreInNoFigure) {
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("sweep-warmup-" + std::to_string(std::random_device()()));
  const SweepResult result = sweepOf({{"same", {{"SOME_SETTING", "1"}}, ""}}, 1, FAKE_PROBE_PATH, 2, saved.string());
  ASSERT_FALSE(result.document.is_discarded()) << result.errors;
  EXPECT_EQ(result.status, kSweepDone) << result.errors;
  const Json& runs = result.document["sweep"]["runs"];
  ASSERT_EQ(runs.size(), 6u);
  std::map<std::string, std::uint64_t> countedLines;
  for (std::size_t index = 0; index < runs.size(); ++index) {
    const Json& run = runs[index];
    const bool warmup = index < 4;
    EXPECT_EQ(run["warmup"], warmup) << run.dump();
    const std::string name = run["variant"].get<std::string>() + "-" + std::to_string(run["round"].get<int>()) +
                             (warmup ? "-warmup" : "");
    EXPECT_GT(std::filesystem::file_size(saved / (name + ".txt")), 0u) << name;
    if (!warmup) countedLines[run["variant"]] += run["lines"].get<std::uint64_t>();
    // Each run's machine: the load around it, and no SDL in the fake probe.
    EXPECT_TRUE(run["load_start"].is_number()) << run.dump();
    EXPECT_TRUE(run["load_end"].is_number()) << run.dump();
    EXPECT_TRUE(run["sdl"].is_array() && run["sdl"].empty()) << run.dump();
  }
  for (const Json& capture : result.document["captures"])
    EXPECT_EQ(capture["lines"].get<std::uint64_t>(), countedLines[capture["name"]]) << capture["name"];
  EXPECT_EQ(result.document["sweep"]["variants"][0]["runs_measured"], 1);
  EXPECT_EQ(result.document["machine"]["cores"], std::thread::hardware_concurrency());
  EXPECT_TRUE(result.document["warnings"].is_array());
  std::ifstream machineFile(saved / "machine.json");
  const Json machine = Json::parse(machineFile, nullptr, false);
  ASSERT_FALSE(machine.is_discarded());
  EXPECT_EQ(machine["system"], result.document["machine"]["system"]);
  EXPECT_EQ(machine["warnings"], result.document["warnings"]);
  // The plan's text and the runs as run both follow the seed's draw.
  const std::vector<std::string> names{"default", "same"};
  const std::vector<PlannedRun> plan = planRuns(2, 2, 1, kSweepSeed);
  std::string planned = "  seed 4: --seed 4 replays this order\n";
  for (std::size_t index = 0; index < plan.size(); ++index) {
    if (index % 2 == 0) planned += "  " + runLabel(plan[index].round, plan[index].warmup) + ":";
    planned += " " + names[plan[index].variant] + (index % 2 == 1 ? "\n" : "");
    EXPECT_EQ(runs[index]["variant"], names[plan[index].variant]) << index;
    EXPECT_EQ(runs[index]["round"], plan[index].round + 1) << index;
  }
  EXPECT_NE(result.errors.find(planned), std::string::npos) << planned << result.errors;
  EXPECT_EQ(result.document["sweep"]["seed"], kSweepSeed);
  std::filesystem::remove_all(saved);
}

/// The system's processes, each child's environment kept.
class EnvironmentLauncher final : public ProcessLauncher {
 public:
  using ProcessLauncher::start;
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const Placement& placement,
                                      std::string& error) override {
    environments_.push_back(environment);
    return system_->start(argv, environment, placement, error);
  }
  std::vector<std::string> environment() const override { return system_->environment(); }
  /// The environments of the children started, in order.
  const std::vector<std::vector<std::string>>& environments() const { return environments_; }

 private:
  std::unique_ptr<ProcessLauncher> system_ = systemLauncher();
  std::vector<std::vector<std::string>> environments_;
};

TEST(SweepRunsTest, EveryRunsEnvironmentMeasuresOneLengthPlusThePaddingDrawnForIt) {
  // Variants whose environments differ in size by far more than the
  // padding's spread, one of them smaller than the default.
  EnvironmentLauncher launcher;
  const SweepResult result =
      sweepOf({{"long", {{"SOME_SETTING", std::string(3 * kPaddingSpread, 'v')}}, ""},
               {"short", {{"HOME", std::nullopt}}, ""}},
              2, FAKE_PROBE_PATH, 1, {}, &launcher);
  EXPECT_EQ(result.status, kSweepDone) << result.errors;
  const std::vector<PlannedRun> plan = planRuns(3, 1, 2, kSweepSeed);
  const std::vector<std::vector<std::string>>& environments = launcher.environments();
  ASSERT_EQ(environments.size(), plan.size());
  std::set<std::size_t> lengths;
  for (std::size_t index = 0; index < plan.size(); ++index) {
    SCOPED_TRACE(index);
    const std::vector<std::string>& environment = environments[index];
    lengths.insert(environmentBytes(environment) - plan[index].padding);
    const auto filler = std::find_if(environment.begin(), environment.end(), [](const std::string& entry) {
      return entry.starts_with(std::string(kPaddingName) + "=");
    });
    ASSERT_NE(filler, environment.end());
    EXPECT_EQ(std::count_if(environment.begin(), environment.end(),
                            [](const std::string& entry) { return entry.starts_with("SOME_SETTING="); }),
              plan[index].variant == 1 ? 1 : 0);
  }
  // One length for all, the longest variant's with an empty filler.
  ASSERT_EQ(lengths.size(), 1u);
  const std::size_t longest = environmentBytes(applyChanges(launcher.environment(),
                                                            {{"SOME_SETTING", std::string(3 * kPaddingSpread, 'v')}}));
  EXPECT_EQ(*lengths.begin(), longest + kPaddingName.size() + 2);
}

TEST(SweepRunsTest, EachSavedCaptureHasItsOriginRecordBesideItAsTheSummaryReadsIt) {
  const std::filesystem::path saved =
      std::filesystem::temp_directory_path() / ("sweep-origin-" + std::to_string(std::random_device()()));
  // The fake probe under a paced probe's name, which tells its pace.
  std::filesystem::create_directories(saved / "bin");
  const std::filesystem::path probe = saved / "bin" / "pollmeter-500";
  std::filesystem::create_symlink(FAKE_PROBE_PATH, probe);
  // The default as the sweep checked it; the other not checked, its driver
  // the one its environment asks for.
  const VariantSdl checked{{SdlApi::kSdl2Compat, {3, 4, 14}, TargetOs::kLinux, ""},
                           {{{"/opt/compat/libSDL2-2.0.so.0", "2.32.70"}}, "x11", {"x11", "offscreen"}}};
  const SweepResult result =
      sweepOf({{"driver", {{"SDL_VIDEODRIVER", "offscreen"}, {"SDL_HINT_OF_ITS_OWN", "1"}}, ""}}, 1,
              probe.string(), 1, (saved / "runs").string(), nullptr, OutputFormat::kJson, {checked});
  ASSERT_FALSE(result.document.is_discarded()) << result.errors;
  EXPECT_EQ(result.status, kSweepDone) << result.errors;
  const Json& machine = result.document["machine"];
  for (const char* name : {"default-1", "default-1-warmup", "driver-1", "driver-1-warmup"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path capture = saved / "runs" / (std::string(name) + ".txt");
    ASSERT_TRUE(std::filesystem::exists(capture));
    std::vector<std::string> warnings;
    const std::optional<CaptureOrigin> origin =
        originOf(capture.string(), [&warnings](const std::string& warning) { warnings.push_back(warning); });
    ASSERT_TRUE(origin) << (warnings.empty() ? "no record" : warnings.front());
    EXPECT_EQ(origin->writtenBy, "pollmeter-sweep");
    EXPECT_EQ(origin->program, (ProgramOrigin{"pollmeter-500", true, 500}));
    EXPECT_EQ(origin->machine.host, hostName());
    EXPECT_EQ(origin->machine.cpuModel, machine["cpu_model"]);
    EXPECT_EQ(origin->machine.kernel, machine["system"]);
    // The environment's padding is no hint of the run.
    EXPECT_EQ(origin->hints.count(std::string(kPaddingName)), 0u);
    const bool isDefault = std::string_view(name).starts_with("default");
    if (isDefault) {
      EXPECT_EQ(origin->sdl, (SdlOrigin{"sdl2-compat", "3.4.14"}));
      EXPECT_EQ(origin->videoDriver, "x11");
      EXPECT_EQ(origin->hints.count("SDL_HINT_OF_ITS_OWN"), 0u);
    } else {
      EXPECT_FALSE(origin->sdl);
      EXPECT_EQ(origin->videoDriver, "offscreen");
      EXPECT_EQ(origin->hints.at("SDL_VIDEODRIVER"), "offscreen");
      EXPECT_EQ(origin->hints.at("SDL_HINT_OF_ITS_OWN"), "1");
    }
  }
  std::filesystem::remove_all(saved);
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

TEST(SweepRunsTest, EveryRunEndsWithItsWholeProcessGroupWithinItsGrace) {
  const struct {
    const char* mode;
    const char* problem;  ///< empty: the run goes well
  } cases[] = {
      // SIGTERM to the wrapper alone would leave the probe under it running;
      // the wrapper itself ends by that SIGTERM, as a shell script does.
      {"wrapper", ""},
      // The leader ends when asked; its child holds the pipes on.
      {"orphan", "did not end within 0.5 s of the request to end: killed"},
      {"mute", "did not end within 0.5 s of the request to end: killed"},
      // Its child has left the group and cannot be ended with it; its pipes
      // are not waited for.
      {"escapee", "did not end within 0.5 s of the request to end: killed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.mode);
    ObservedLauncher launcher;
    const auto started = std::chrono::steady_clock::now();
    const SweepResult result = sweepOf({{"odd", {{"POLLMETER_FAKE_PROBE", test.mode}}, ""}}, 1, FAKE_PROBE_PATH, 0,
                                       {}, &launcher);
    // Two runs of 0.3 s and a grace of 0.5 s each, and a wide margin for a
    // busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    ASSERT_FALSE(result.document.is_discarded()) << result.errors;
    EXPECT_EQ(result.status, *test.problem == '\0' ? kSweepDone : kSweepFailed) << result.errors;
    const Json& runs = result.document["sweep"]["runs"];
    ASSERT_EQ(runs.size(), 2u);
    for (const Json& run : runs)
      EXPECT_EQ(run["problem"], run["variant"] == "odd" ? test.problem : "") << run.dump();
    ASSERT_EQ(launcher.ids().size(), 2u);
    for (const long id : launcher.ids()) EXPECT_TRUE(groupGone(id)) << "group " << id << " left behind";
    if (std::strcmp(test.mode, "escapee") == 0) {
      // The one process the sweep could not end; its pid on standard error.
      for (const Json& run : runs)
        if (run["variant"] == "odd" && run.contains("standard_error_tail") && !run["standard_error_tail"].empty()) {
          const pid_t escapee = std::stoi(run["standard_error_tail"].front().get<std::string>());
          (void)::kill(escapee, SIGKILL);
          (void)::waitpid(escapee, nullptr, 0);
        }
    }
  }
}

TEST(SweepRunsTest, AnInterruptionCutsTheRunShortMarksItAndLeavesItOutOfTheFigures) {
  const struct {
    const char* what;
    int signal;
    const char* mode;        ///< the interrupted variant's fake probe
    std::size_t linesFirst;  ///< lines of the cut-short run before the signal
  } cases[] = {
      {"SIGTERM after two lines", SIGTERM, "good", 2},
      {"SIGHUP after two lines", SIGHUP, "good", 2},
      // A probe that writes nothing is ended too, and its run is cut short,
      // not failed.
      {"Ctrl-C before the first line", SIGINT, "silent", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::filesystem::path saved =
        std::filesystem::temp_directory_path() / ("sweep-interrupted-" + std::to_string(std::random_device()()));
    const InterruptsCaught caught;
    // The second run of the first round: the default's has ended in full.
    ObservedLauncher launcher(2, test.signal, test.linesFirst);
    const SweepResult result = sweepOf({{"other", {{"POLLMETER_FAKE_PROBE", test.mode}}, ""}}, 2, FAKE_PROBE_PATH,
                                       0, saved.string(), &launcher);
    ASSERT_FALSE(result.document.is_discarded()) << result.errors;
    EXPECT_EQ(result.status, kSweepInterrupted + test.signal) << result.errors;
    const Json& sweep = result.document["sweep"];
    EXPECT_EQ(sweep["interrupted"], true);
    EXPECT_EQ(sweep["interrupted_by"], endRequestName(test.signal));
    // No run starts after it.
    ASSERT_EQ(sweep["runs"].size(), 2u);
    const Json& full = sweep["runs"][0];
    const Json& cutShort = sweep["runs"][1];
    EXPECT_EQ(full["interrupted"], false) << full.dump();
    EXPECT_EQ(cutShort["interrupted"], true) << cutShort.dump();
    EXPECT_EQ(cutShort["failed"], false) << cutShort.dump();
    EXPECT_GE(cutShort["lines"].get<std::uint64_t>(), test.linesFirst) << cutShort.dump();
    EXPECT_EQ(sweep["variants"][0]["runs_measured"], 1);
    EXPECT_EQ(sweep["variants"][1]["runs_measured"], 0);
    EXPECT_EQ(result.document["captures"][1]["lines"], 0) << "its lines are in no figure";
    EXPECT_EQ(result.document["captures"][0]["lines"], full["lines"]);
    // Its capture kept apart from those of full runs.
    EXPECT_TRUE(std::filesystem::exists(saved / "default-1.txt"));
    EXPECT_FALSE(std::filesystem::exists(saved / "other-1.txt"));
    EXPECT_TRUE(std::filesystem::exists(saved / "other-1.txt.interrupted"));
    // Its origin record goes with it.
    EXPECT_TRUE(std::filesystem::exists(saved / "default-1.txt.origin.json"));
    EXPECT_FALSE(std::filesystem::exists(saved / "other-1.txt.origin.json"));
    EXPECT_TRUE(std::filesystem::exists(saved / "other-1.txt.interrupted.origin.json"));
    EXPECT_NE(result.errors.find("other, round 1: cut short after"), std::string::npos) << result.errors;
    EXPECT_EQ(result.errors.find("failed"), std::string::npos) << result.errors;
    for (const long id : launcher.ids()) EXPECT_TRUE(groupGone(id)) << "group " << id << " left behind";
    std::filesystem::remove_all(saved);
  }
}

TEST(SweepRunsTest, AValueOfControlsReachesTheTerminalEscapedAndTheJsonAsItIs) {
  const std::string value = "\x1b[31mred\nnext";
  const std::vector<Variant> variants{{"red", {{"SOME_SETTING", value}}, ""},
                                      {"broken", {{"POLLMETER_FAKE_PROBE", "exit101"}}, "fails, \x1b[2J"}};
  const SweepResult text = sweepOf(variants, 1, FAKE_PROBE_PATH, 0, {}, nullptr, OutputFormat::kText);
  EXPECT_EQ(text.status, kSweepFailed) << text.errors;
  EXPECT_EQ(text.output.find('\x1b'), std::string::npos) << text.output;
  EXPECT_EQ(text.errors.find('\x1b'), std::string::npos) << text.errors;
  EXPECT_NE(text.output.find("\nred: SOME_SETTING=\\x1b[31mred\\x0anext\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("\nbroken: fails, \\x1b[2J\n"), std::string::npos) << text.output;
  // One round: one run a side, which the note says rather than blaming an
  // old summary.
  EXPECT_NE(text.output.find("note: red: one run of each: no interval, no verdict; 5 rounds or more "
                             "are needed\n"),
            std::string::npos)
      << text.output;
  EXPECT_EQ(text.output.find("older"), std::string::npos) << text.output;
  const SweepResult json = sweepOf(variants, 1);
  ASSERT_FALSE(json.document.is_discarded()) << json.errors;
  EXPECT_EQ(json.document["sweep"]["variants"][1]["changes"]["SOME_SETTING"], value);
  EXPECT_EQ(json.document["sweep"]["variants"][2]["explanation"], "fails, \x1b[2J");
}

TEST(SweepRunsTest, ARunsLengthCountsFromItsFirstLineSoThatAStartUpLongerThanTheRunTakesNothingFromIt) {
  // The late probe's first line comes 1 s after its start, and the run's
  // length is 0.3 s: counted from the start it would end with no line.
  const SweepResult result = sweepOf({{"late", {{"POLLMETER_FAKE_PROBE", "late"}}, ""}}, 1);
  ASSERT_FALSE(result.document.is_discarded()) << result.errors;
  EXPECT_EQ(result.status, kSweepDone) << result.errors;
  for (const Json& run : result.document["sweep"]["runs"]) EXPECT_FALSE(run["failed"].get<bool>()) << run.dump();
  // Its 0.3 s of lines, 20 ms apart, as many as the default's.
  EXPECT_GT(result.document["captures"][1]["lines"].get<int>(), 5) << result.document["captures"][1].dump();
}

TEST(SweepRunsTest, ARunsStartUpCountsFromItsStartAndItsCpuTimeIsThatOfItsWholeGroup) {
  // The probe sleeps 0.4 s before its first line while a child of its
  // group burns 0.2 s of CPU time, which it waits for before that line.
  const SweepResult result =
      sweepOf({{"slow-start", {{"FAKE_FIRST_LINE_DELAY_MS", "400"}, {"FAKE_BURN_MS", "200"}}, ""}}, 2);
  ASSERT_FALSE(result.document.is_discarded()) << result.errors;
  EXPECT_EQ(result.status, kSweepDone) << result.errors;
  const Json& runs = result.document["sweep"]["runs"];
  ASSERT_EQ(runs.size(), 4U);
  for (const Json& run : runs) {
    SCOPED_TRACE(run.dump());
    const bool slow = run["variant"] == "slow-start";
    ASSERT_TRUE(run["first_line_ms"].is_number());
    ASSERT_TRUE(run["cpu_user_s"].is_number());
    ASSERT_TRUE(run["cpu_system_s"].is_number());
    EXPECT_GE(run["first_line_ms"].get<double>(), slow ? 400 : 0);
    EXPECT_GE(run["cpu_user_s"].get<double>() + run["cpu_system_s"].get<double>(), slow ? 0.2 : 0);
    // Its length, 0.3 s, counts from its first line.
    EXPECT_GE(run["elapsed_s"].get<double>() * 1000, run["first_line_ms"].get<double>() + 300);
  }
  const Json& variant = result.document["sweep"]["variants"][1];
  EXPECT_GE(variant["first_line_ms_p50"].get<double>(), 400) << variant.dump();
  EXPECT_GE(variant["cpu_seconds_p50"].get<double>(), 0.2) << variant.dump();
  // Two runs a side: compared, too few for an interval.
  EXPECT_EQ(result.document["comparisons"][0]["first_line_ms"]["verdict"], "-");
  EXPECT_EQ(result.document["comparisons"][0]["first_line_ms"]["other_units"], 2);
}

/// The system's processes, each of which says it used the CPU time that
/// its environment's FAKE_CPU_SECONDS=USER,SYSTEM gives, or 0.2 s and
/// 0.1 s without it.
class ScriptedCpuLauncher final : public ProcessLauncher {
 public:
  using ProcessLauncher::start;
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& environment, const Placement& placement,
                                      std::string& error) override {
    CpuTime cpu{0.2, 0.1};
    for (const std::string& entry : environment)
      if (entry.starts_with("FAKE_CPU_SECONDS=")) {
        char* end = nullptr;
        cpu.user = std::strtod(entry.c_str() + std::strlen("FAKE_CPU_SECONDS="), &end);
        if (*end == ',') cpu.system = std::strtod(end + 1, nullptr);
      }
    std::unique_ptr<ChildProcess> child = system_->start(argv, environment, placement, error);
    return child ? std::make_unique<Child>(std::move(child), cpu) : nullptr;
  }
  std::vector<std::string> environment() const override { return system_->environment(); }

 private:
  class Child final : public ForwardingChild {
   public:
    Child(std::unique_ptr<ChildProcess> child, CpuTime cpu) : ForwardingChild(std::move(child)), cpu_(cpu) {}
    std::optional<ProcessEnd> end() override {
      std::optional<ProcessEnd> end = ForwardingChild::end();
      if (end) end->cpu = cpu_;
      return end;
    }

   private:
    CpuTime cpu_;
  };

  std::unique_ptr<ProcessLauncher> system_ = systemLauncher();
};

TEST(SweepRunsTest, TheRunsCpuTimesAreComparedAsTheDrainsP50sAndWrittenByEveryFormatButFailNoSweep) {
  // Three times the default's CPU time in every run: every ratio exactly 3.
  const std::vector<Variant> busy{{"busy", {{"FAKE_CPU_SECONDS", "0.6,0.3"}}, ""}};
  ScriptedCpuLauncher launcher;
  const SweepResult json = sweepOf(busy, 4, FAKE_PROBE_PATH, 0, {}, &launcher, OutputFormat::kJson, {}, true);
  ASSERT_FALSE(json.document.is_discarded()) << json.errors;
  for (const Json& run : json.document["sweep"]["runs"]) {
    EXPECT_EQ(run["cpu_user_s"], run["variant"] == "busy" ? 0.6 : 0.2) << run.dump();
    EXPECT_EQ(run["cpu_system_s"], run["variant"] == "busy" ? 0.3 : 0.1) << run.dump();
  }
  const Json& comparison = json.document["comparisons"][0];
  const Json& cpu = comparison["cpu_seconds"];
  EXPECT_EQ(cpu["verdict"], "slower") << cpu.dump();
  EXPECT_NEAR(cpu["ratio"].get<double>(), 3, 1e-9) << cpu.dump();
  EXPECT_NEAR(cpu["ratio_interval"][0].get<double>(), 3, 1e-9) << cpu.dump();
  EXPECT_EQ(cpu["baseline_units"], 4);
  EXPECT_EQ(cpu["interval_level"], comparison["interval_level"]) << "the drain's level, its family's";
  EXPECT_NEAR(json.document["sweep"]["variants"][1]["cpu_seconds_p50"].get<double>(), 0.9, 1e-12);
  // --fail-if-slower acts on the drain's verdict alone.
  EXPECT_EQ(json.status, comparison["verdict"] == "slower" ? kSweepSlower : kSweepDone) << json.errors;

  const SweepResult markdown = sweepOf(busy, 4, FAKE_PROBE_PATH, 0, {}, &launcher, OutputFormat::kMarkdown);
  const std::size_t row = markdown.output.find("\n| busy | ", markdown.output.find("| first line ms |"));
  ASSERT_NE(row, std::string::npos) << markdown.output;
  const std::string line = markdown.output.substr(row + 1, markdown.output.find('\n', row + 1) - row - 1);
  EXPECT_NE(line.find(" | 0.9000 | 3 [3, 3] | slower | "), std::string::npos) << line;

  const SweepResult bmf = sweepOf(busy, 4, FAKE_PROBE_PATH, 0, {}, &launcher, OutputFormat::kBmf);
  ASSERT_FALSE(bmf.document.is_discarded()) << bmf.errors;
  const Json& measure = bmf.document["busy"]["cpu_seconds"];
  EXPECT_NEAR(measure["value"].get<double>(), 0.9, 1e-12) << measure.dump();
  EXPECT_NEAR(measure["lower_value"].get<double>(), 0.9, 1e-9) << "the baseline's 0.3 s times the ratio's bounds";
  EXPECT_NEAR(measure["upper_value"].get<double>(), 0.9, 1e-9);
  EXPECT_TRUE(bmf.document["busy"]["first_line_ms"]["value"].is_number()) << bmf.document.dump();
}

TEST(SweepRunsTest, ARunWhoseProbeLoadedAnotherSdlThanItsVariantAsksForFails) {
  const std::string asked = "/opt/sdl-2.32/libSDL2-2.0.so.0.3200.10";
  const std::string sdl3 = "/opt/sdl-3.4/libSDL3.so.0.4.14";
  const std::string system = "/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5";
  const struct {
    const char* what;
    std::vector<std::string> asks;
    std::vector<std::string> loaded;
    const char* problem;  ///< empty: the run goes well
  } cases[] = {
      {"the system's instead", {asked}, {system}, "loaded the SDL /usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5, not /opt/sdl-2.32/libSDL2-2.0.so.0.3200.10 that its variant asks for"},
      {"no SDL at all", {asked}, {}, "loaded the SDL none, not /opt/sdl-2.32/libSDL2-2.0.so.0.3200.10 that its variant asks for"},
      {"sdl2-compat without its SDL 3", {asked, sdl3}, {asked}, "loaded the SDL /opt/sdl-2.32/libSDL2-2.0.so.0.3200.10, not /opt/sdl-3.4/libSDL3.so.0.4.14 that its variant asks for"},
      // The dynamic API hands over from the library the loader took.
      {"the one asked, beside the system's", {asked}, {system, asked}, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    LoadedSdlLauncher launcher(test.loaded);
    Variant checked{"checked", {{"SOME_SETTING", "1"}}, ""};
    checked.sdlLibraries = test.asks;
    const SweepResult result = sweepOf({checked}, 1, FAKE_PROBE_PATH, 0, {}, &launcher);
    ASSERT_FALSE(result.document.is_discarded()) << result.errors;
    EXPECT_EQ(result.status, *test.problem == '\0' ? kSweepDone : kSweepFailed) << result.errors;
    for (const Json& run : result.document["sweep"]["runs"]) {
      // The default asks for no SDL of its own: it is not checked.
      const bool isChecked = run["variant"] == "checked";
      EXPECT_EQ(run["problem"], isChecked ? test.problem : "") << run.dump();
      EXPECT_EQ(run["sdl"].size(), test.loaded.size()) << run.dump();
    }
    EXPECT_EQ(result.document["captures"][1]["lines"].get<int>() == 0, *test.problem != '\0');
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
