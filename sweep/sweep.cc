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
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path path_;
  bool owned_ = false;
  std::string error_;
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

std::string planText(const SweepOptions& options) {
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
/// SDL it loaded; empty when nothing did.
std::string problemOf(const RunOutcome& outcome, const RunLimits& limits, const CaptureTally& tally,
                      const Variant& variant, const SweepObserver& observer, const RunMachine& machine) {
  if (std::string problem = outcome.problem(limits); !problem.empty()) return problem;
  if (tally.error()) return "wrote what is not a report line: " + *tally.error();
  if (tally.lines == 0) return "wrote no report line";
  if (variant.sdlLibraries.empty()) return {};
  // A probe on another SDL than its variant's measures that other one.
  if (!observer.sdlRead()) {
    // Its lines came only as it ended, when its libraries can no longer be
    // looked at.
    return "wrote no report line while it measured, so the SDL it loaded could not be checked; give the runs "
           "longer (--seconds)";
  }
  std::string mismatch;
  return sdlLoadedAsAsked(variant.sdlLibraries, libraryPaths(machine.sdl), mismatch) ? std::string() : mismatch;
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

/// Runs `planned` once, its environment padded to `paddedTo` bytes and its
/// drawn part, keeps its capture in `folder` and what it gave in `record`.
void runOnce(const SweepOptions& options, SweepServices& services, const std::filesystem::path& folder,
             const std::vector<std::string>& baseEnvironment, std::size_t paddedTo, const PlannedRun& planned,
             SweepProgress& progress, SweepRecord& record) {
  const bool warmup = planned.warmup;
  const Variant& variant = options.variants[planned.variant];
  VariantResults& result = record.results[planned.variant];
  const std::string runName = variant.name + "-" + std::to_string(planned.round + 1) + (warmup ? "-warmup" : "");
  const std::filesystem::path capturePath = folder / (runName + ".txt");

  std::ofstream capture(capturePath, std::ios::binary | std::ios::trunc);
  CaptureTally tally(runName, InvalidLines::Fail, kWorstKept, std::nullopt);
  CaptureReader reader(tally);
  RunMachine& runMachine = record.machine.runs.emplace_back(RunMachine{runName, loadAverage(), std::nullopt, {}});
  SweepObserver observer(options, services, progress, runName, tally, runMachine);
  std::vector<std::string> argv = options.program;
  if (variant.program) argv.front() = *variant.program;
  const std::vector<std::string> environment =
      padEnvironment(applyChanges(baseEnvironment, variant.changes), paddedTo, planned.padding);
  if (!options.save.empty())
    saveOrigin(options, planned.variant, argv.front(), environment, record.machine, capturePath, services.err);
  RunOutcome outcome = runProbe(services.launcher, argv, environment, options.placement, options.limits, observer,
                                [&](std::string_view bytes) {
                                  // Each run's lines on disk as they come: the folder shows a
                                  // run as it goes, and keeps them should the sweep be killed.
                                  capture.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                                  capture.flush();
                                  reader.feed(bytes);
                                });
  runMachine.loadEnd = loadAverage();
  progress.clear();
  tally.truncatedLastLine = reader.finish();
  capture.close();
  if (outcome.interrupted) {
    record.interrupted = true;
    record.interruptedBy = interruptRequested;
  }

  std::string problem =
      outcome.interrupted ? std::string() : problemOf(outcome, options.limits, tally, variant, observer, runMachine);
  if (problem.empty() && !capture) problem = "its capture could not be written to " + capturePath.string();

  if (const std::unique_ptr<ChildProcess>& recording = observer.recording()) {
    ProfileTally uncounted;
    std::string trouble;
    if (!services.profiler->finish(*recording, options.limits.grace, trouble) ||
        !services.profiler->read(runName, warmup || outcome.interrupted ? uncounted : result.profile, trouble))
      record.profileProblems.push_back(runName + ": " + std::move(trouble));
  } else if (!observer.profileError().empty()) {
    record.profileProblems.push_back(runName + ": " + observer.profileError());
  }

  record.records.push_back({planned.variant, planned.round, warmup, tally.lines, observer.injected(),
                            outcome.end ? outcome.end->describe() : std::string(), problem, outcome.interrupted});
  if (!problem.empty()) {
    record.failures.push_back({planned.variant, planned.round, warmup, problem, outcome.standardErrorTail});
    say(services.err, variant.name + ", " + runLabel(planned.round, warmup) + ": " + problem);
    for (const std::string& line : outcome.standardErrorTail)
      (void)std::fprintf(services.err, "  | %s\n", printable(line).c_str());
    return;
  }
  if (outcome.interrupted) {
    keepCutShort(capturePath, services.err);
    say(services.err, variant.name + ", " + runLabel(planned.round, warmup) + ": cut short after " +
                          std::to_string(tally.lines) + (tally.lines == 1 ? " line" : " lines") + " by " +
                          endRequestName(record.interruptedBy) + ": in no figure");
    return;
  }
  // A warm-up run is only run: its capture stays in the folder, its lines
  // go into no figure.
  if (warmup) return;
  std::string error;
  std::optional<CaptureReport> report = reportOf(tally, error);
  if (!report) {
    record.failures.push_back({planned.variant, planned.round, warmup, error, {}});
    return;
  }
  result.rounds.push_back(std::move(*report));
  // The pooled figures are read back from the capture that was kept, so
  // that only runs that ended well are in them.
  readBack(capturePath, *result.lines);
}

/// The p50 (ms) of the run that `reports` gained beyond its first `before`;
/// none when the run added none (it failed or was a warm-up) or had no lines.
std::optional<double> newP50(const std::vector<CaptureReport>& reports, std::size_t before) {
  if (reports.size() <= before || !reports.back().drain) return std::nullopt;
  return reports.back().drain->p50;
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
  const std::vector<PlannedRun> plan = planOf(options);
  SweepProgress progress(options.progress, services.err, plan.size(), options.limits.length);
  for (std::size_t step = 0; step < plan.size() && !record.interrupted; ++step) {
    if (interruptRequested != 0) {
      // Between two runs: the next is not started.
      record.interrupted = true;
      record.interruptedBy = interruptRequested;
      break;
    }
    const PlannedRun& planned = plan[step];
    progress.starting({step, planned.round, planned.warmup ? options.warmup : options.rounds, planned.warmup,
                       options.variants[planned.variant].name});
    const std::size_t reported = record.results[planned.variant].rounds.size();
    runOnce(options, services, folder, baseEnvironment, paddedTo, planned, progress, record);
    progress.ended(newP50(record.results[planned.variant].rounds, reported));
  }
  return record;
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
  if (!folder.error().empty()) {
    say(services.err, "cannot make the capture folder " + folder.error());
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
