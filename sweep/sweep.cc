#include "sweep/sweep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/interrupts.h"
#include "formats/output.h"
#include "formats/json_write.h"
#include "formats/plot.h"
#include "formats/table.h"
#include "formats/texts.h"
#include "model/capture.h"
#include "model/capture_reader.h"
#include "model/consistency.h"
#include "model/origin.h"
#include "model/report.h"
#include "model/run_figures.h"
#include "model/sign_test.h"
#include "sweep/capture_origin.h"
#include "sweep/machine.h"
#include "sweep/progress.h"
#include "sweep/schedule.h"
#include "sweep/sweep_output.h"
#include "sweep/sweep_record.h"

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

/// How many of the worst drains each variant keeps, as pollmeter-summary's
/// default.
constexpr std::size_t kWorstKept = 5;
/// From the last injection to the request to end: more than one report
/// period, so that the line that counts the last events is written.
constexpr milliseconds kInjectionsSettle{600};

/// The end request that interrupted the sweep (SIGINT, SIGTERM, SIGHUP);
/// 0 while none has come.
volatile std::sig_atomic_t interruptRequested = 0;

extern "C" void onInterrupt(int signal) {
  interruptRequested = signal;
#ifdef _WIN32
  // The C runtime resets the handler before calling it.
  (void)std::signal(signal, onInterrupt);
#endif
}

/// The folder the captures go to: --save's, or one of its own that goes
/// with it.
class CaptureFolder {
 public:
  explicit CaptureFolder(const std::string& save) {
    std::error_code failure;
    if (!save.empty()) {
      path_ = save;
    } else {
      std::random_device random;
      path_ = std::filesystem::temp_directory_path(failure) /
              ("pollmeter-sweep-" + std::to_string(random()) + std::to_string(random()));
      owned_ = true;
    }
    std::filesystem::create_directories(path_, failure);
    if (failure) error_ = path_.string() + ": " + failure.message();
  }
  CaptureFolder(const CaptureFolder&) = delete;
  CaptureFolder& operator=(const CaptureFolder&) = delete;
  ~CaptureFolder() {
    std::error_code ignored;
    if (owned_) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  /// Why the folder could not be made; none when it was.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::filesystem::path path_;
  bool owned_ = false;
  std::optional<std::string> error_;
};

/// "pollmeter-sweep: TEXT" on `err`, TEXT through printable.
void say(std::FILE* err, const std::string& text) {
  (void)std::fprintf(err, "pollmeter-sweep: %s\n", printable(text).c_str());
}

/// The sweep's side of one run: progress, injections, the profile's start.
class SweepObserver final : public RunObserver {
 public:
  SweepObserver(const SweepOptions& options, SweepServices& services, SweepProgress& progress, std::string runName,
                const CaptureTally& tally, RunMachine& machine)
      : options_(options), services_(services), progress_(progress), runName_(std::move(runName)), tally_(tally),
        machine_(machine) {}

  void measuring(const ChildProcess& probe, milliseconds elapsed, milliseconds) override {
    readSdl(probe);
    if (services_.profiler != nullptr && !recording_ && profileError_.empty()) {
      recording_ = services_.profiler->record(probe.id(), runName_, profileError_);
      if (!recording_ && profileError_.empty()) profileError_ = "perf record did not start";
    }
    if (!options_.injections.empty() && services_.injector != nullptr) inject(probe, elapsed);
    progress_.measuring();
  }

  void measured(const ChildProcess& probe) override {
    // A paced probe's first line may come after the last look of a short run.
    readSdl(probe);
    if (windowShownAt_) {
      services_.injector->sync();
      std::this_thread::sleep_for(kInjectionsSettle);
    }
  }

  bool interrupted() override { return interruptRequested != 0; }

  std::unique_ptr<ChildProcess>& recording() { return recording_; }
  const std::string& profileError() const { return profileError_; }
  /// How many of each injection were made, in the order of the options.
  const std::vector<std::uint64_t>& injected() const { return injected_; }
  /// True once the probe's SDL libraries were read, into the run's machine.
  bool sdlRead() const { return sdlRead_; }

 private:
  /// The SDLs the probe has loaded, read once it has written a line: by
  /// then it has started SDL, and with sdl2-compat loaded SDL 3 too.
  void readSdl(const ChildProcess& probe) {
    if (sdlRead_ || tally_.lines == 0) return;
    for (const std::string& path : probe.loadedSdl())
      machine_.sdl.push_back({path, sdlVersionOf(std::filesystem::path(path).filename().string())});
    sdlRead_ = true;
  }

  /// Each kind is due from the moment the window shows, at its rate: one
  /// at once, then as the time since then asks.
  void inject(const ChildProcess& probe, milliseconds elapsed) {
    if (!windowShownAt_) {
      if (!services_.injector->aim(probe.id())) return;
      windowShownAt_ = elapsed;
    }
    const double shown = static_cast<double>((elapsed - *windowShownAt_).count()) / 1000.0;
    for (std::size_t index = 0; index < options_.injections.size(); ++index) {
      const Injection& injection = options_.injections[index];
      const auto due = static_cast<std::uint64_t>(injection.perSecond * shown) + 1;
      if (due > injected_[index]) injected_[index] += services_.injector->inject(injection.kind, due - injected_[index]);
    }
  }

  const SweepOptions& options_;
  SweepServices& services_;
  SweepProgress& progress_;
  std::string runName_;
  const CaptureTally& tally_;
  RunMachine& machine_;
  bool sdlRead_ = false;
  std::unique_ptr<ChildProcess> recording_;
  std::string profileError_;
  std::optional<milliseconds> windowShownAt_;
  std::vector<std::uint64_t> injected_ = std::vector<std::uint64_t>(options_.injections.size(), 0);
};

}  // namespace

namespace {

/// A placement run's side: nothing to do while it measures, but the
/// sweep's interruption ends it.
class PlacementObserver final : public RunObserver {
 public:
  void measuring(const ChildProcess&, milliseconds, milliseconds) override {}
  void measured(const ChildProcess&) override {}
  bool interrupted() override { return interruptRequested != 0; }
};

/// The warm-up runs, then the counted rounds, as the seed orders them.
std::vector<PlannedRun> planOf(const SweepOptions& options) {
  return planRuns(options.variants.size(), options.warmup, options.rounds, options.seed);
}

/// The duets of a --duet sweep, as the seed orders them.
std::vector<PlannedDuet> duetPlanOf(const SweepOptions& options) {
  return planDuets(options.variants.size(), options.warmup, options.rounds, options.seed);
}

bool writeAll(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

void catchInterrupts() {
  interruptRequested = 0;
  catchEndRequests(onInterrupt);
}

bool freeRunningProbe(const std::string& program) {
  return std::filesystem::path(program).stem().string() == "pollmeter";
}

namespace {

/// The plan of a --duet sweep, as planText gives it.
std::string duetPlanText(const SweepOptions& options) {
  const std::vector<PlannedDuet> duets = duetPlanOf(options);
  const DuetCpus& cpus = *options.duet;
  const std::size_t others = options.variants.size() - 1;
  const std::string warmups =
      options.warmup == 0 ? ""
                          : " after " + std::to_string(options.warmup) +
                                (options.warmup == 1 ? " warm-up round" : " warm-up rounds");
  const std::string& baseline = printable(options.variants.front().name);
  std::string text = "pollmeter-sweep: " + std::to_string(duets.size()) +
                     (duets.size() == 1 ? " duet of " : " duets of ") + secondsText(options.limits.length) + ", " +
                     std::to_string(options.rounds) + (options.rounds == 1 ? " round of " : " rounds of ") +
                     std::to_string(others) + (others == 1 ? " duet" : " duets") + warmups + ", at least " +
                     secondsText(options.limits.length * static_cast<long>(duets.size())) + " in all:\n";
  text += "  each duet runs " + baseline + " and one other variant at once, one on CPU " + std::to_string(cpus[0]) +
          " and one on CPU " + std::to_string(cpus[1]) + ", swapped from each duet of a variant to its next\n";
  text += "  seed " + std::to_string(options.seed) + ": --seed " + std::to_string(options.seed) +
          " replays this order\n";
  for (bool warmup : {true, false})
    for (std::size_t round = 0; round < (warmup ? options.warmup : options.rounds); ++round) {
      text += "  " + runLabel(round, warmup) + ":";
      std::string separator = " ";
      for (const PlannedDuet& duet : duets)
        if (duet.warmup == warmup && duet.round == round) {
          text.append(separator)
              .append(printable(options.variants[duet.other].name))
              .append(" on ")
              .append(std::to_string(duetCpu(duet, cpus, false)))
              .append(" with ")
              .append(baseline)
              .append(" on ")
              .append(std::to_string(duetCpu(duet, cpus, true)));
          separator = ", ";
        }
      text += "\n";
    }
  return text;
}

}  // namespace

std::string planText(const SweepOptions& options) {
  if (options.duet) return duetPlanText(options);
  const std::vector<PlannedRun> runs = planOf(options);
  const std::string warmups =
      options.warmup == 0 ? ""
                          : " after " + std::to_string(options.warmup) +
                                (options.warmup == 1 ? " warm-up round" : " warm-up rounds");
  std::string text = "pollmeter-sweep: " + std::to_string(runs.size()) + (runs.size() == 1 ? " run of " : " runs of ") +
                     secondsText(options.limits.length) +
                     ", " + std::to_string(options.rounds) + (options.rounds == 1 ? " round of " : " rounds of ") +
                     std::to_string(options.variants.size()) +
                     (options.variants.size() == 1 ? " variant" : " variants") +
                     warmups + ", at least " + secondsText(options.limits.length * static_cast<long>(runs.size())) +
                     " in all:\n";
  text += "  seed " + std::to_string(options.seed) + ": --seed " + std::to_string(options.seed) +
          " replays this order\n";
  for (bool warmup : {true, false})
    for (std::size_t round = 0; round < (warmup ? options.warmup : options.rounds); ++round) {
      text += "  " + runLabel(round, warmup) + ":";
      for (const PlannedRun& run : runs)
        if (run.warmup == warmup && run.round == round) text += " " + printable(options.variants[run.variant].name);
      text += "\n";
    }
  return text + placementPlanText(options.placementProbe, options.placement);
}

namespace {

/// Adds the lines of the capture kept at `path` to `lines`.
void readBack(const std::filesystem::path& path, ConcatenatedLines& lines) {
  std::ifstream saved(path, std::ios::binary);
  CaptureReader reader(lines);
  std::vector<char> buffer(1 << 16);
  while (saved.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || saved.gcount() > 0)
    reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(saved.gcount())));
  (void)reader.finish();
  lines.next();
}

/// What went wrong in a run that was let end, by its end, its lines and the
/// SDL it loaded; none when nothing did.
std::optional<std::string> problemOf(const RunOutcome& outcome, const RunLimits& limits, const CaptureTally& tally,
                                     const Variant& variant, const SweepObserver& observer,
                                     const RunMachine& machine) {
  if (std::optional<std::string> problem = outcome.problem(limits)) return problem;
  if (tally.error()) return "wrote what is not a report line: " + *tally.error();
  if (tally.lines == 0) return "wrote no report line";
  if (variant.sdlLibraries.empty()) return std::nullopt;
  // A probe on another SDL than its variant's measures that other one.
  if (!observer.sdlRead()) {
    // Its lines came only as it ended, when its libraries can no longer be
    // looked at.
    return "wrote no report line while it measured, so the SDL it loaded could not be checked; give the runs "
           "longer (--seconds)";
  }
  std::string mismatch;
  if (sdlLoadedAsAsked(variant.sdlLibraries, libraryPaths(machine.sdl), mismatch)) return std::nullopt;
  return mismatch;
}

/// The name a cut-short run's capture is kept under: not a .txt, so that
/// `pollmeter-summary DIR/*.txt` leaves it out.
std::filesystem::path cutShortPath(const std::filesystem::path& capture) {
  return capture.string() + ".interrupted";
}

/// Renames a cut-short run's capture to its cutShortPath.
void keepCutShort(const std::filesystem::path& capture, std::FILE* err) {
  std::error_code failure;
  std::filesystem::rename(capture, cutShortPath(capture), failure);
  if (failure) say(err, "cannot rename " + capture.string() + ": " + failure.message());
  // Its origin record goes with it; a capture kept only in a folder of the
  // sweep's own has none.
  std::error_code ignored;
  std::filesystem::rename(originPathOf(capture), originPathOf(cutShortPath(capture)), ignored);
}

/// Writes the origin record of the capture at `capture`, the run of
/// `variant` by `program` under `environment`, before the run, so that a
/// capture left by a sweep that was killed has its record too; a record
/// that cannot be written is reported on `err`, and fails no run.
void saveOrigin(const SweepOptions& options, std::size_t variant, const std::string& program,
                const std::vector<std::string>& environment, const MachineRecord& machine,
                const std::filesystem::path& capture, std::FILE* err) {
  const VariantSdl* sdl = variant < options.sdl.size() ? &options.sdl[variant] : nullptr;
  std::string error;
  if (!writeOrigin(capture, captureOrigin(program, environment, sdl, machine, "pollmeter-sweep"), error))
    say(err, error);
}

/// The figures that a run counted in `result` gives once, each where the
/// run gave it.
void keepRunFigures(const RunOutcome& outcome, VariantResults& result) {
  if (outcome.firstLineMs) result.firstLineMs.push_back(*outcome.firstLineMs);
  if (!outcome.end || !outcome.end->cpu) return;
  const double seconds = outcome.end->cpu->user + outcome.end->cpu->system;
  result.cpuSeconds.push_back(seconds);
  if (outcome.elapsedMs > 0) result.cpuPerSecond.push_back(seconds / (outcome.elapsedMs / 1000));
}

/// One run of the plan: which variant, where it stands, and where it runs.
struct RunPlan {
  std::size_t variant;
  std::size_t round;                ///< from 0
  bool warmup;
  std::size_t padding;              ///< the drawn part of its environment's filler
  std::string name;                 ///< its capture's name: VARIANT-ROUND and the like
  Placement placement;
  std::optional<std::size_t> duet;  ///< from 1, in a duet sweep
};

/// What every run of one sweep is made with.
struct RunContext {
  const SweepOptions& options;
  SweepServices& services;
  const std::filesystem::path& folder;
  // cppcheck-suppress unusedStructMember ; SweepRun's constructor reads it
  const std::vector<std::string>& baseEnvironment;
  // cppcheck-suppress unusedStructMember ; SweepRun's constructor reads it
  std::size_t paddedTo;
  SweepProgress& progress;
  SweepRecord& record;
};

/// One run as the sweep keeps it: its capture on disk and in a tally as its
/// lines come, its observer, and, once it has ended, what it gave in the
/// sweep's record.
class SweepRun {
 public:
  /// Opens the run's capture and, with --save, writes its origin record;
  /// the probe is not started yet.
  SweepRun(const RunContext& context, RunPlan plan)
      : options_(context.options), services_(context.services), plan_(std::move(plan)), progress_(context.progress),
        record_(context.record), capturePath_(context.folder / (plan_.name + ".txt")),
        capture_(capturePath_, std::ios::binary | std::ios::trunc),
        tally_(plan_.name, InvalidLines::Fail, kWorstKept, std::nullopt), reader_(tally_),
        machine_{plan_.name, loadAverage(), std::nullopt, {}},
        observer_(options_, services_, progress_, plan_.name, tally_, machine_) {
    const Variant& variant = options_.variants[plan_.variant];
    argv_ = options_.program;
    if (variant.program) argv_.front() = *variant.program;
    environment_ =
        padEnvironment(applyChanges(context.baseEnvironment, variant.changes), context.paddedTo, plan_.padding);
    if (!options_.save.empty())
      saveOrigin(options_, plan_.variant, argv_.front(), environment_, record_.machine, capturePath_, services_.err);
  }
  SweepRun(const SweepRun&) = delete;
  SweepRun& operator=(const SweepRun&) = delete;

  /// The run as runProbesTogether takes it; this must outlive the run.
  ProbeRequest request() {
    return {argv_, environment_, plan_.placement, &observer_, [this](std::string_view bytes) {
              // Each run's lines on disk as they come: the folder shows a
              // run as it goes, and keeps them should the sweep be killed.
              capture_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
              capture_.flush();
              reader_.feed(bytes);
            }};
  }

  /// Keeps what the run that ended as `outcome` gave in the record; returns
  /// its figures when it is in them.
  std::optional<UnitFigures> conclude(const RunOutcome& outcome);

 private:
  /// Why the run failed; none when it did not (a run cut short did not).
  std::optional<std::string> problem(const RunOutcome& outcome) const;
  /// Reads the profile perf recorded of the run, if any, into its variant's.
  void keepProfile(const RunOutcome& outcome);
  /// "NAME, round 2": the run in the sweep's messages.
  std::string label() const {
    return options_.variants[plan_.variant].name + ", " + runLabel(plan_.round, plan_.warmup) +
           (plan_.duet ? ", duet " + std::to_string(*plan_.duet) : std::string());
  }

  const SweepOptions& options_;
  SweepServices& services_;
  RunPlan plan_;
  SweepProgress& progress_;
  SweepRecord& record_;
  std::filesystem::path capturePath_;
  std::ofstream capture_;
  CaptureTally tally_;
  CaptureReader reader_;
  RunMachine machine_;
  SweepObserver observer_;
  std::vector<std::string> argv_;
  std::vector<std::string> environment_;
};

std::optional<std::string> SweepRun::problem(const RunOutcome& outcome) const {
  if (outcome.interrupted) return std::nullopt;
  if (std::optional<std::string> found =
          problemOf(outcome, options_.limits, tally_, options_.variants[plan_.variant], observer_, machine_))
    return found;
  if (!capture_) return "its capture could not be written to " + capturePath_.string();
  return std::nullopt;
}

void SweepRun::keepProfile(const RunOutcome& outcome) {
  if (const std::unique_ptr<ChildProcess>& recording = observer_.recording()) {
    // cppcheck-suppress unassignedVariable ; read() fills it, for no figure
    ProfileTally uncounted;
    std::string trouble;
    ProfileTally& profile = plan_.warmup || outcome.interrupted ? uncounted : record_.results[plan_.variant].profile;
    if (!services_.profiler->finish(*recording, options_.limits.grace, trouble) ||
        !services_.profiler->read(plan_.name, profile, trouble))
      record_.profileProblems.push_back(plan_.name + ": " + std::move(trouble));
  } else if (!observer_.profileError().empty()) {
    record_.profileProblems.push_back(plan_.name + ": " + observer_.profileError());
  }
}

std::optional<UnitFigures> SweepRun::conclude(const RunOutcome& outcome) {
  machine_.loadEnd = loadAverage();
  progress_.clear();
  tally_.truncatedLastLine = reader_.finish();
  capture_.close();
  if (outcome.interrupted) {
    record_.interrupted = true;
    record_.interruptedBy = interruptRequested;
  }
  const std::optional<std::string> trouble = this->problem(outcome);
  keepProfile(outcome);

  const std::optional<int> cpu =
      plan_.duet ? std::optional<int>(plan_.placement.cpus.front()) : std::optional<int>();
  const std::optional<CpuTime> cpuTime = outcome.end ? outcome.end->cpu : std::nullopt;
  record_.machine.runs.push_back(machine_);
  record_.records.push_back({plan_.variant, plan_.round, plan_.warmup, tally_.lines, observer_.injected(),
                             outcome.end ? outcome.end->describe() : std::string(), trouble.value_or(""),
                             outcome.interrupted, outcome.firstLineMs, cpuTime, outcome.elapsedMs, plan_.duet, cpu});
  if (trouble) {
    record_.failures.push_back(
        {plan_.variant, plan_.round, plan_.warmup, *trouble, outcome.standardErrorTail, plan_.duet});
    say(services_.err, label() + ": " + *trouble);
    for (const std::string& line : outcome.standardErrorTail)
      (void)std::fprintf(services_.err, "  | %s\n", printable(line).c_str());
    return std::nullopt;
  }
  if (outcome.interrupted) {
    keepCutShort(capturePath_, services_.err);
    say(services_.err, label() + ": cut short after " + std::to_string(tally_.lines) +
                           (tally_.lines == 1 ? " line" : " lines") + " by " + endRequestName(record_.interruptedBy) +
                           ": in no figure");
    return std::nullopt;
  }
  // A warm-up run is only run: its capture stays in the folder, its lines
  // go into no figure.
  if (plan_.warmup) return std::nullopt;
  std::string error;
  std::optional<CaptureReport> report = reportOf(tally_, error);
  if (!report) {
    record_.failures.push_back({plan_.variant, plan_.round, plan_.warmup, error, {}, plan_.duet});
    return std::nullopt;
  }
  VariantResults& result = record_.results[plan_.variant];
  const std::optional<UnitFigures> figures =
      report->drain ? std::optional<UnitFigures>(UnitFigures{report->drain->p50, report->drain->p99}) : std::nullopt;
  result.rounds.push_back(std::move(*report));
  keepRunFigures(outcome, result);
  // The pooled figures are read back from the capture that was kept, so
  // that only runs that ended well are in them.
  readBack(capturePath_, *result.lines);
  return figures;
}

/// Runs `planned` once, alone; returns its p50 (ms) when it is in the
/// figures.
std::optional<double> runOnce(const RunContext& context, const PlannedRun& planned) {
  const Variant& variant = context.options.variants[planned.variant];
  const std::string name =
      variant.name + "-" + std::to_string(planned.round + 1) + (planned.warmup ? "-warmup" : "");
  SweepRun run(context,
               {planned.variant, planned.round, planned.warmup, planned.padding, name, context.options.placement, {}});
  const ProbeRequest request = run.request();
  const RunOutcome outcome = runProbe(context.services.launcher, request.argv, request.environment,
                                      request.placement, context.options.limits, *request.observer, request.output);
  const std::optional<UnitFigures> figures = run.conclude(outcome);
  return figures ? std::optional<double>(figures->p50) : std::nullopt;
}

/// Runs `planned`, duet number `number` (from 1), its two runs at once;
/// returns the other's p50 (ms) when it is in the figures.
std::optional<double> runDuet(const RunContext& context, const PlannedDuet& planned, std::size_t number) {
  const SweepOptions& options = context.options;
  const std::string round = std::to_string(planned.round + 1) + (planned.warmup ? "-warmup" : "");
  // The baseline runs once with each other variant in a round: its name
  // says which, where there are several.
  const std::string baselineName = options.variants.front().name + "-" + round +
                                   (options.variants.size() > 2 ? "-with-" + options.variants[planned.other].name : "");
  const auto runPlanOf = [&](std::size_t variant, std::string name) {
    Placement placement = options.placement;
    placement.cpus = {duetCpu(planned, *options.duet, variant == 0)};
    return RunPlan{variant, planned.round, planned.warmup, planned.padding, std::move(name), placement, number};
  };
  SweepRun baseline(context, runPlanOf(0, baselineName));
  SweepRun other(context, runPlanOf(planned.other, options.variants[planned.other].name + "-" + round));
  const std::vector<RunOutcome> outcomes =
      runProbesTogether(context.services.launcher, {baseline.request(), other.request()}, options.limits);
  DuetResult& result = context.record.duets.emplace_back(DuetResult{planned, {}, {}});
  result.baseline = baseline.conclude(outcomes[0]);
  result.other = other.conclude(outcomes[1]);
  return result.other ? std::optional<double>(result.other->p50) : std::nullopt;
}

/// True, the record marked, when an end request came between two runs: the
/// next is not started.
bool interruptedBetweenRuns(SweepRecord& record) {
  if (interruptRequested == 0) return record.interrupted;
  record.interrupted = true;
  record.interruptedBy = interruptRequested;
  return true;
}

/// Runs the plan one run at a time until it is done or interrupted.
void runSequential(const RunContext& context) {
  const SweepOptions& options = context.options;
  const std::vector<PlannedRun> plan = planOf(options);
  for (std::size_t step = 0; step < plan.size() && !interruptedBetweenRuns(context.record); ++step) {
    const PlannedRun& planned = plan[step];
    context.progress.starting({step, planned.round, planned.warmup ? options.warmup : options.rounds, planned.warmup,
                               options.variants[planned.variant].name, std::nullopt});
    context.progress.ended(runOnce(context, planned));
  }
}

/// Runs the duets of the plan until they are done or interrupted.
void runDuets(const RunContext& context) {
  const SweepOptions& options = context.options;
  const std::vector<PlannedDuet> plan = duetPlanOf(options);
  for (std::size_t step = 0; step < plan.size() && !interruptedBetweenRuns(context.record); ++step) {
    const PlannedDuet& planned = plan[step];
    context.progress.starting({step, planned.round, planned.warmup ? options.warmup : options.rounds, planned.warmup,
                               options.variants[planned.other].name, options.variants.front().name});
    context.progress.ended(runDuet(context, planned, step + 1));
  }
}

/// Runs the plan, round after round, until it is done or interrupted.
SweepRecord runAll(const SweepOptions& options, SweepServices& services, const std::filesystem::path& folder) {
  SweepRecord record;
  record.results.resize(options.variants.size());
  for (std::size_t index = 0; index < record.results.size(); ++index) {
    record.results[index].pooled =
        std::make_unique<CaptureTally>(options.variants[index].name, InvalidLines::Fail, kWorstKept, std::nullopt);
    record.results[index].lines = std::make_unique<ConcatenatedLines>(*record.results[index].pooled);
  }
  const std::vector<std::string> baseEnvironment = services.launcher.environment();
  record.machine = collectMachine(options.version, baseEnvironment);
  std::vector<std::vector<std::string>> environments;
  std::transform(options.variants.begin(), options.variants.end(), std::back_inserter(environments),
                 [&](const Variant& variant) { return applyChanges(baseEnvironment, variant.changes); });
  const std::size_t paddedTo = paddedLength(environments);
  const std::size_t steps = options.duet ? duetPlanOf(options).size() : planOf(options).size();
  SweepProgress progress(options.progress, services.err, steps, options.limits.length);
  const RunContext context{options, services, folder, baseEnvironment, paddedTo, progress, record};
  if (options.duet)
    runDuets(context);
  else
    runSequential(context);
  return record;
}

/// A variant's figure of one value per run, its runs' `values`; with the
/// drain's `comparison` of it, compared with the baseline's
/// `baselineValues` on the same sides and at the same threshold.
SweepRunFigure runFigureOf(const std::vector<double>& values, const std::vector<double>& baselineValues,
                           const Comparison* comparison, const ComparisonSettings& settings) {
  SweepRunFigure figure{medianOf(values), std::nullopt};
  if (comparison == nullptr) return figure;
  Comparison& compared = figure.comparison.emplace();
  compared.baseline = comparison->baseline;
  compared.other = comparison->other;
  compared.units = ComparisonUnits::kRuns;
  compared.thresholdPercent = settings.thresholdPercent;
  compared.result = compareValues(baselineValues, values, settings);
  return figure;
}

/// Each variant's figures of one value per run, and their comparisons, held
/// at the family's level of `settings` as the drain's.
void runFiguresOf(const SweepRecord& record, const std::vector<Comparison>& comparisons,
                  const ComparisonSettings& settings, SweepFigures& figures) {
  for (std::size_t index = 0; index < record.results.size(); ++index) {
    const Comparison* comparison = comparisonOf(comparisons, index);
    const VariantResults& result = record.results[index];
    const VariantResults& baseline = record.results[comparison != nullptr ? comparison->baseline : index];
    figures.firstLineMs.push_back(runFigureOf(result.firstLineMs, baseline.firstLineMs, comparison, settings));
    figures.cpuSeconds.push_back(runFigureOf(result.cpuSeconds, baseline.cpuSeconds, comparison, settings));
    figures.cpuPerSecond.push_back(medianOf(result.cpuPerSecond));
  }
}

/// `comparison` made again from the duet pairs among `duets`, by the sign
/// test's interval of the pairs' median ratio.
void compareByDuets(const std::vector<DuetResult>& duets, const ComparisonSettings& settings,
                    Comparison& comparison) {
  const DuetFigures pairs = duetFigures(duets, comparison.other);
  comparison.units = ComparisonUnits::kDuetPairs;
  comparison.result = compareMedianRatios(pairs.p50Ratios, pairs.p99Ratios, settings);
  comparison.coreDifferencePercent = pairs.coreDifferencePercent;
  comparison.duetCorrelation = pairs.correlation;
  comparison.note.clear();
  if (!comparison.result.p50) {
    const std::size_t needed = minimumSignTestUnits(intervalLevel(settings));
    comparison.note = "too few duet pairs for an interval at " + formatted("%.4g", intervalLevel(settings) * 100) +
                      " % (" + std::to_string(pairs.p50Ratios.size()) + "): " + std::to_string(needed) +
                      " or more are needed, " + std::to_string(2 * needed) + " rounds that all go well";
    if (!pairs.p50Ratios.empty()) comparison.note += "; each pair's p50 ratio:";
    for (const double ratio : pairs.p50Ratios) comparison.note += " " + formatted("%.4g", ratio);
  }
}

/// The placement runs of `options`: the baseline variant's probe, its
/// environment and priority, for kPlacementLength each.
PlacementRequest placementRequestOf(const SweepOptions& options, const ProcessLauncher& launcher) {
  const Variant& baseline = options.variants.front();
  PlacementRequest request{options.program, applyChanges(launcher.environment(), baseline.changes),
                           options.placement.priority, options.limits, *options.placementProbe,
                           options.thresholdPercent};
  if (baseline.program) request.argv.front() = *baseline.program;
  request.limits.length = kPlacementLength;
  request.progress = options.progress;
  return request;
}

/// Where every run places the probe: where a placement probe of the
/// baseline variant chose, when the options ask for one; else as they give
/// it. The sweep keeps off the candidates while they are measured, and off
/// the chosen CPU after.
SweepPlacement placementOf(const SweepOptions& options, SweepServices& services) {
  if (options.duet) {
    SweepPlacement duet;
    duet.by = "--duet";
    duet.cpus = {std::min(options.duet->front(), options.duet->back()), std::max(options.duet->front(), options.duet->back())};
    duet.summary = "each duet's two runs on CPUs " + std::to_string(options.duet->front()) + " and " +
                   std::to_string(options.duet->back()) + ", swapped from duet to duet (--duet)";
    return duet;
  }
  if (!options.placementProbe) return givenPlacement(options.placement);
  std::string error;
  // Woken by the probe's every line, the sweep would be drawn to its CPU.
  if (const PlacementCandidates candidates = placementCandidates(*options.placementProbe);
      candidates.cpus.size() >= 2 && !services.keepOff(candidates.cpus, error))
    say(services.err, "placement: " + error);
  const PlacementRequest request = placementRequestOf(options, services.launcher);
  PlacementObserver observer;
  SweepPlacement placement = probePlacement(request, services.launcher, observer, services.err);
  say(services.err, "placement: " + placement.summary);
  if (placement.warning) say(services.err, "warning: " + *placement.warning);
  if (!placement.cpus.empty() && !services.keepOff(placement.cpus, error)) say(services.err, "placement: " + error);
  return placement;
}

/// Each variant's pooled figures, its runs as the units of its comparison.
SweepFigures figuresOf(const SweepOptions& options, const SweepRecord& record, std::FILE* err) {
  SweepFigures figures;
  for (std::size_t index = 0; index < record.results.size(); ++index) {
    const VariantResults& result = record.results[index];
    std::string error;
    std::optional<CaptureReport> report = reportOf(*result.pooled, error);
    if (!report) {
      say(err, error);
      figures.failed = true;
      CaptureTally empty(options.variants[index].name, InvalidLines::Fail, kWorstKept, std::nullopt);
      report = reportOf(empty, error);
    }
    // Each run is one unit; the pooled lines' blocks would span runs.
    report->runs.clear();
    report->blocks.clear();
    for (const CaptureReport& run : result.rounds)
      if (run.drain) report->runs.push_back({run.drain->p50, run.drain->p99});
    figures.states.push_back(runStatesOf(report->runs));
    figures.reports.push_back(std::move(*report));
    figures.consistency.push_back(checkConsistency(result.rounds));
  }
  ComparisonSettings settings;
  settings.thresholdPercent = options.thresholdPercent;
  figures.comparisons = compare(figures.reports, settings);
  settings.family = std::max<std::size_t>(1, figures.comparisons.size());
  runFiguresOf(record, figures.comparisons, settings, figures);
  if (options.duet) {
    for (Comparison& comparison : figures.comparisons) compareByDuets(record.duets, settings, comparison);
    return figures;
  }
  for (Comparison& comparison : figures.comparisons)
    // The summariser's note for this case blames an old summary; here the
    // runs are the units and there is only one a side.
    if (comparison.units == ComparisonUnits::kNone && figures.reports[comparison.baseline].runs.size() == 1 &&
        figures.reports[comparison.other].runs.size() == 1)
      comparison.note = "one run of each: no interval, no verdict; " +
                        std::to_string(minimumUnits(intervalLevel(settings))) + " rounds or more are needed";
  return figures;
}


/// Writes the machine's record as FOLDER/machine.json; false, reported on
/// `err`, when it cannot.
bool saveMachine(const MachineRecord& machine, const std::filesystem::path& folder, std::FILE* err) {
  Json record = machineJson(machine);
  record["warnings"] = machineWarnings(machine);
  std::ofstream file(folder / "machine.json", std::ios::trunc);
  file << record.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  if (file.flush()) return true;
  say(err, "cannot write " + (folder / "machine.json").string());
  return false;
}

/// The exit status, once everything is written.
int sweepStatus(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                bool written) {
  if (record.interrupted) return kSweepInterrupted + record.interruptedBy;
  if (!written) return kSweepFailed;
  if (!record.failures.empty() || figures.failed || !record.profileProblems.empty())
    return kSweepFailed;
  const bool slower = std::any_of(figures.comparisons.begin(), figures.comparisons.end(),
                                  [](const Comparison& comparison) { return comparison.result.verdict == Verdict::kSlower; });
  return options.failIfSlower && slower ? kSweepSlower : kSweepDone;
}

}  // namespace

int runSweep(const SweepOptions& options, SweepServices services) {
  CaptureFolder folder(options.save);
  if (folder.error()) {
    say(services.err, "cannot make the capture folder " + *folder.error());
    return kSweepFailed;
  }
  if (services.profiler != nullptr) services.profiler->useFolder(folder.path().string());
  (void)writeAll(services.err, planText(options));

  SweepOptions placed = options;
  SweepPlacement placement = placementOf(options, services);
  placed.placement.cpus = placement.cpus;
  SweepRecord record = runAll(placed, services, folder.path());
  record.placement = std::move(placement);
  const SweepFigures figures = figuresOf(options, record, services.err);
  const bool profiled = services.profiler != nullptr;
  const SweepSection section = sweepSection(options, record, figures, profiled);
  const std::string text = writeOutput({figures.reports, figures.comparisons, &section}, options.output);
  for (const std::string& problem : record.profileProblems)
    say(services.err, "--profile: " + problem);

  bool written = options.save.empty() || saveMachine(record.machine, folder.path(), services.err);
  if (!writeAll(services.out, text)) {
    say(services.err, std::string("cannot write standard output: ") + std::strerror(errno));
    written = false;
  }
  if (written && !options.output.plot.empty()) {
    std::string error;
    if (!plotCaptures(figures.reports, options.output.plot, error)) {
      say(services.err, error);
      written = false;
    }
  }
  return sweepStatus(options, record, figures, written);
}
