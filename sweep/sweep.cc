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

#include "model/capture.h"
#include "model/capture_reader.h"
#include "cli/interrupts.h"
#include "formats/output.h"
#include "formats/plot.h"
#include "model/report.h"
#include "formats/table.h"
#include "model/consistency.h"
#include "sweep/machine.h"
#include "sweep/schedule.h"

namespace {

using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

/// How many of the worst drains each variant keeps, as pollmeter-summary's
/// default.
constexpr std::size_t kWorstKept = 5;
/// The functions shown in the profile.
constexpr std::size_t kTopFunctions = 12;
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

/// Hands a tally the lines of several captures as one, each capture's line
/// numbers after the last one's.
class ConcatenatedLines final : public LineSink {
 public:
  explicit ConcatenatedLines(LineSink& sink) : sink_(sink) {}
  void next() { offset_ = last_; }
  void reportLine(std::uint64_t line, const ReportFields& fields) override {
    last_ = std::max(last_, offset_ + line);
    sink_.reportLine(offset_ + line, fields);
  }
  void invalidLine(std::uint64_t line, std::string_view text) override {
    last_ = std::max(last_, offset_ + line);
    sink_.invalidLine(offset_ + line, text);
  }

 private:
  LineSink& sink_;
  std::uint64_t offset_ = 0;
  std::uint64_t last_ = 0;
};

/// A run that did not go as it should, kept for the report.
struct FailedRun {
  std::size_t variant;
  std::size_t round;
  bool warmup;
  std::string problem;
  std::vector<std::string> standardErrorTail;
};

/// A run as the JSON document lists it.
struct RunRecord {
  std::size_t variant;
  std::size_t round;
  bool warmup;
  std::uint64_t lines = 0;
  std::vector<std::uint64_t> injected;  ///< by SweepOptions::injections
  std::string ending;  ///< "status 0", "signal 9 (Killed)"; empty when it did not start
  std::string problem;
  bool interrupted = false;  ///< cut short by the sweep's interruption: in no figure
};

/// What the sweep gathers about one variant.
struct VariantResults {
  std::unique_ptr<CaptureTally> pooled;
  std::unique_ptr<ConcatenatedLines> lines;
  std::vector<CaptureReport> rounds;
  ProfileTally profile;
};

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

std::string fourDigits(double value) {
  if (value == 0) return "0";
  return formatted("%.4g", value);
}

std::string pText(double p) { return p < 0.001 ? formatted("%.1e", p) : formatted("%.3f", p); }

std::string seconds(milliseconds time) { return formatted("%g s", static_cast<double>(time.count()) / 1000.0); }

/// `text`, LF-ended lines, each line through printable.
std::string printableLines(std::string_view text) {
  std::string shown;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    shown += printable(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return shown;
}

/// "pollmeter-sweep: TEXT" on `err`, TEXT through printable.
void say(std::FILE* err, const std::string& text) {
  (void)std::fprintf(err, "pollmeter-sweep: %s\n", printable(text).c_str());
}

/// The one progress line on standard error, when it is a terminal.
class Progress {
 public:
  Progress(bool enabled, std::FILE* err) : enabled_(enabled), err_(err) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { clear(); }

  void show(const std::string& text) {
    if (!enabled_ || text == last_) return;
    last_ = text;
    (void)std::fprintf(err_, "\r%s\x1b[K", printable(text).c_str());
    (void)std::fflush(err_);
    shown_ = true;
  }
  void clear() {
    if (shown_) (void)std::fputs("\r\x1b[K", err_);
    shown_ = false;
    last_.clear();
  }

 private:
  bool enabled_;
  std::FILE* err_;
  bool shown_ = false;
  std::string last_;
};

/// The sweep's side of one run: progress, injections, the profile's start.
class SweepObserver final : public RunObserver {
 public:
  SweepObserver(const SweepOptions& options, SweepServices& services, Progress& progress, std::string label,
                std::string runName, const CaptureTally& tally, RunMachine& machine)
      : options_(options), services_(services), progress_(progress), label_(std::move(label)),
        runName_(std::move(runName)), tally_(tally), machine_(machine) {}

  void measuring(const ChildProcess& probe, milliseconds elapsed, milliseconds left) override {
    readSdl(probe);
    if (services_.profiler != nullptr && !recording_ && profileError_.empty()) {
      recording_ = services_.profiler->record(probe.id(), runName_, profileError_);
      if (!recording_ && profileError_.empty()) profileError_ = "perf record did not start";
    }
    if (!options_.injections.empty() && services_.injector != nullptr) inject(probe, elapsed);
    progress_.show(label_ + ": " + std::to_string(left.count() / 1000 + 1) + " s left");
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
  Progress& progress_;
  std::string label_;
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

std::string changesText(const Variant& variant) {
  if (variant.changes.empty()) return "the environment as it is";
  std::string text;
  for (const EnvironmentChange& change : variant.changes)
    text += (text.empty() ? "" : ",") + change.name + "=" + change.value.value_or("");
  return text;
}

const char* apiName(SdlApi api) {
  switch (api) {
    case SdlApi::kSdl2: return "sdl2";
    case SdlApi::kSdl2Compat: return "sdl2-compat";
    case SdlApi::kSdl3: return "sdl3";
  }
  return "sdl2";
}

std::string versionText(const SdlVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

/// "SDL 2.26.5 (sdl2), video driver x11": the SDL a variant's runs are on.
std::string sdlText(const VariantSdl& sdl) {
  return "SDL " + versionText(sdl.target.version) + " (" + apiName(sdl.target.api) + "), video driver " +
         sdl.check.driver;
}

/// A variant's "sdl" object in the JSON document.
Json sdlJson(const VariantSdl& sdl) {
  Json libraries = Json::array();
  std::transform(sdl.check.libraries.begin(), sdl.check.libraries.end(), std::back_inserter(libraries),
                 [](const LoadedLibrary& library) { return Json{{"path", library.path}, {"version", library.version}}; });
  return {{"api", apiName(sdl.target.api)},
          {"version", versionText(sdl.target.version)},
          {"video_driver", sdl.check.driver},
          {"video_driver_asked", sdl.target.videoDriver.empty() ? Json(nullptr) : Json(sdl.target.videoDriver)},
          {"libraries", std::move(libraries)}};
}

/// The comparison as a table: one row per variant against the first.
std::string comparisonTable(const std::vector<Variant>& variants, const std::vector<CaptureReport>& reports,
                            const std::vector<Comparison>& comparisons, const std::vector<Consistency>& consistency,
                            const std::vector<std::size_t>& runsMeasured) {
  std::vector<std::vector<std::string>> rows{{"variant", "runs", "lines", "p50 ms", "p99 ms", "p50 ratio [interval]",
                                              "p99 ratio [interval]", "verdict", "lines' U p", "rounds"}};
  for (std::size_t index = 0; index < variants.size(); ++index) {
    const CaptureReport& report = reports[index];
    std::vector<std::string> row{variants[index].name, std::to_string(runsMeasured[index]),
                                 std::to_string(report.lines),
                                 report.drain ? fourDigits(report.drain->p50) : "-",
                                 report.drain ? fourDigits(report.drain->p99) : "-"};
    if (index == 0) {
      row.insert(row.end(), {"", "", "baseline", ""});
    } else {
      const Comparison& comparison = comparisons[index - 1];
      row.push_back(intervalText(comparison.result.p50));
      row.push_back(intervalText(comparison.result.p99));
      row.push_back(verdictText(comparison));
      row.push_back(comparison.pValue ? pText(*comparison.pValue) : "-");
    }
    const Consistency& check = consistency[index];
    row.push_back(!check.pValue ? "-" : (check.unstable ? "unstable" : "consistent") + std::string(" (p ") +
                                            pText(*check.pValue) + ")");
    rows.push_back(std::move(row));
  }
  // Names, intervals, verdicts and the rounds' check read left to right.
  return alignedText(rows, {0, 5, 6, 7, 9});
}

/// What the intervals stand for: one line above the table.
std::string intervalsHeading(const SweepOptions& options, const std::vector<Comparison>& comparisons) {
  const std::size_t family = comparisons.size();
  if (family == 0) return "One variant (--profile alone): nothing is compared, the table gives its figures only.";
  ComparisonSettings settings;
  settings.family = std::max<std::size_t>(1, family);
  const double each = intervalLevel(settings);
  std::string text = "Intervals: 95 % over the runs";
  if (family > 1)
    text += " for the family of " + std::to_string(family) + " comparisons (each at " +
            formatted("%.4g", each * 100) + " %, Bonferroni)";
  text += "; slower or faster only when the whole p50 interval lies beyond " +
          formatted("%g", options.thresholdPercent) + " %; " + std::to_string(minimumUnits(each)) +
          " runs of each variant or more are needed.";
  return text;
}

/// "round 2" or "warm-up 1", `round` from 0.
std::string runLabel(std::size_t round, bool warmup) {
  return (warmup ? "warm-up " : "round ") + std::to_string(round + 1);
}

/// The warm-up runs, then the counted rounds.
std::vector<std::pair<PlannedRun, bool>> planWithWarmup(const SweepOptions& options) {
  std::vector<std::pair<PlannedRun, bool>> steps;
  for (const bool warmup : {true, false}) {
    const std::vector<PlannedRun> runs = planRuns(options.variants.size(), warmup ? options.warmup : options.rounds);
    std::transform(runs.begin(), runs.end(), std::back_inserter(steps),
                   [warmup](const PlannedRun& run) { return std::pair(run, warmup); });
  }
  return steps;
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
  const std::vector<std::pair<PlannedRun, bool>> runs = planWithWarmup(options);
  const std::string warmups =
      options.warmup == 0 ? ""
                          : " after " + std::to_string(options.warmup) +
                                (options.warmup == 1 ? " warm-up round" : " warm-up rounds");
  std::string text = "pollmeter-sweep: " + std::to_string(runs.size()) + (runs.size() == 1 ? " run of " : " runs of ") +
                     seconds(options.limits.length) +
                     ", " + std::to_string(options.rounds) + (options.rounds == 1 ? " round of " : " rounds of ") +
                     std::to_string(options.variants.size()) +
                     (options.variants.size() == 1 ? " variant" : " variants") +
                     warmups + ", at least " + seconds(options.limits.length * static_cast<long>(runs.size())) +
                     " in all:\n";
  for (bool warmup : {true, false})
    for (std::size_t round = 0; round < (warmup ? options.warmup : options.rounds); ++round) {
      text += "  " + runLabel(round, warmup) + ":";
      for (const auto& [run, isWarmup] : runs)
        if (isWarmup == warmup && run.round == round) text += " " + printable(options.variants[run.variant].name);
      text += "\n";
    }
  return text;
}

namespace {

/// Everything the runs of a sweep gave.
struct SweepRecord {
  std::vector<VariantResults> results;  ///< by variant
  std::vector<FailedRun> failures;
  std::vector<RunRecord> records;       ///< in the order run
  std::vector<std::string> profileProblems;
  bool interrupted = false;
  int interruptedBy = 0;                ///< the signal, once interrupted
  MachineRecord machine;                ///< its runs in the order run, as records
};

/// The figures of a sweep, by variant, and their comparison.
struct SweepFigures {
  std::vector<CaptureReport> reports;
  std::vector<Consistency> consistency;
  std::vector<RunStates> states;
  std::vector<Comparison> comparisons;
  bool failed = false;  ///< some variant's figures could not be made
};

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
  return sdlMismatch(variant.sdlLibraries, libraryPaths(machine.sdl));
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
}

/// Runs `planned` once (a warm-up run when `warmup`), keeps its capture in
/// `folder` and what it gave in `record`.
void runOnce(const SweepOptions& options, SweepServices& services, const std::filesystem::path& folder,
             const std::vector<std::string>& baseEnvironment, const PlannedRun& planned, bool warmup,
             const std::string& label, Progress& progress, SweepRecord& record) {
  const Variant& variant = options.variants[planned.variant];
  VariantResults& result = record.results[planned.variant];
  const std::string runName = variant.name + "-" + std::to_string(planned.round + 1) + (warmup ? "-warmup" : "");
  const std::filesystem::path capturePath = folder / (runName + ".txt");

  std::ofstream capture(capturePath, std::ios::binary | std::ios::trunc);
  CaptureTally tally(runName, InvalidLines::Fail, kWorstKept, std::nullopt);
  CaptureReader reader(tally);
  RunMachine& runMachine = record.machine.runs.emplace_back(RunMachine{runName, loadAverage(), std::nullopt, {}});
  SweepObserver observer(options, services, progress, label, runName, tally, runMachine);
  std::vector<std::string> argv = options.program;
  if (variant.program) argv.front() = *variant.program;
  RunOutcome outcome = runProbe(services.launcher, argv, applyChanges(baseEnvironment, variant.changes),
                                options.placement, options.limits, observer, [&](std::string_view bytes) {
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
    std::string trouble = services.profiler->finish(*recording, options.limits.grace);
    if (trouble.empty())
      trouble = services.profiler->read(runName, warmup || outcome.interrupted ? uncounted : result.profile);
    if (!trouble.empty()) record.profileProblems.push_back(runName + ": " + std::move(trouble));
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

/// Runs the plan, round after round, until it is done or interrupted.
SweepRecord runAll(const SweepOptions& options, SweepServices& services, const std::filesystem::path& folder) {
  SweepRecord record;
  record.results.resize(options.variants.size());
  for (std::size_t index = 0; index < record.results.size(); ++index) {
    record.results[index].pooled =
        std::make_unique<CaptureTally>(options.variants[index].name, InvalidLines::Fail, kWorstKept, std::nullopt);
    record.results[index].lines = std::make_unique<ConcatenatedLines>(*record.results[index].pooled);
  }
  Progress progress(options.progress, services.err);
  const std::vector<std::string> baseEnvironment = services.launcher.environment();
  record.machine = collectMachine(options.version, baseEnvironment);
  const std::vector<std::pair<PlannedRun, bool>> plan = planWithWarmup(options);
  for (std::size_t step = 0; step < plan.size() && !record.interrupted; ++step) {
    if (interruptRequested != 0) {
      // Between two runs: the next is not started.
      record.interrupted = true;
      record.interruptedBy = interruptRequested;
      break;
    }
    const auto& [planned, warmup] = plan[step];
    const std::string label = "[" + std::to_string(step + 1) + "/" + std::to_string(plan.size()) + "] " +
                              options.variants[planned.variant].name + ", " + runLabel(planned.round, warmup) +
                              " of " + std::to_string(warmup ? options.warmup : options.rounds);
    runOnce(options, services, folder, baseEnvironment, planned, warmup, label, progress, record);
  }
  return record;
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

/// The motions that `run` injected; 0 when none were asked for.
std::uint64_t motionsOf(const SweepOptions& options, const RunRecord& run) {
  for (std::size_t index = 0; index < options.injections.size(); ++index)
    if (options.injections[index].kind == InjectKind::kMotions) return run.injected[index];
  return 0;
}

/// The rate of `kind` among `injections`, or none.
std::optional<double> rateOf(const std::vector<Injection>& injections, InjectKind kind) {
  const auto found = std::find_if(injections.begin(), injections.end(),
                                  [kind](const Injection& injection) { return injection.kind == kind; });
  return found == injections.end() ? std::nullopt : std::optional<double>(found->perSecond);
}

/// {"KIND": VALUE} of each injection, VALUE its rate or a run's count.
Json injectionsJson(const std::vector<Injection>& injections, const std::vector<std::uint64_t>* counts) {
  Json object = Json::object();
  for (std::size_t index = 0; index < injections.size(); ++index)
    object[injectKindName(injections[index].kind)] =
        counts == nullptr ? Json(injections[index].perSecond) : Json((*counts)[index]);
  return object;
}

/// The sweep's own part of the JSON document.
Json sweepJson(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
               bool profiled) {
  Json sweep = {{"program", options.program.front()},
                {"seconds_per_run", static_cast<double>(options.limits.length.count()) / 1000.0},
                {"rounds", options.rounds},
                {"threshold_percent", options.thresholdPercent},
                {"motions_per_second", rateOf(options.injections, InjectKind::kMotions)
                                           ? Json(*rateOf(options.injections, InjectKind::kMotions))
                                           : Json(nullptr)},
                {"injections_per_second", injectionsJson(options.injections, nullptr)},
                {"interrupted", record.interrupted},
                {"interrupted_by", record.interrupted ? Json(endRequestName(record.interruptedBy)) : Json(nullptr)},
                {"variants", Json::array()},
                {"runs", Json::array()}};
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    const Variant& variant = options.variants[index];
    Json changes = Json::object();
    for (const EnvironmentChange& change : variant.changes)
      changes[change.name] = change.value ? Json(*change.value) : Json(nullptr);
    const Consistency& consistency = figures.consistency[index];
    const RunStates& states = figures.states[index];
    sweep["variants"].push_back(
        {{"name", variant.name},
         {"changes", changes},
         {"explanation", variant.explanation},
         {"program", variant.program.value_or(options.program.front())},
         {"sdl", index < options.sdl.size() ? sdlJson(options.sdl[index]) : Json(nullptr)},
         {"runs_measured", record.results[index].rounds.size()},
         {"rounds_p_value", consistency.pValue ? Json(*consistency.pValue) : Json(nullptr)},
         {"unstable", consistency.unstable},
         {"run_states", states.separate ? Json::array({{{"runs", states.lower}, {"p50_ms", states.lowerP50}},
                                                       {{"runs", states.upper}, {"p50_ms", states.upperP50}}})
                                        : Json(nullptr)}});
  }
  for (std::size_t index = 0; index < record.records.size(); ++index) {
    const RunRecord& run = record.records[index];
    Json entry = {{"variant", options.variants[run.variant].name},
                  {"round", run.round + 1},
                  {"warmup", run.warmup},
                  {"lines", run.lines},
                  {"motions", motionsOf(options, run)},
                  {"injected", injectionsJson(options.injections, &run.injected)},
                  {"ended_with", run.ending},
                  {"failed", !run.problem.empty()},
                  {"problem", run.problem},
                  {"interrupted", run.interrupted}};
    entry.update(runMachineJson(record.machine.runs[index]));
    for (const FailedRun& failure : record.failures)
      if (failure.variant == run.variant && failure.round == run.round && failure.warmup == run.warmup)
        entry["standard_error_tail"] = failure.standardErrorTail;
    sweep["runs"].push_back(std::move(entry));
  }
  if (profiled) {
    Json profile = Json::array();
    for (std::size_t index = 0; index < record.results.size(); ++index) {
      const ProfileTally& tally = record.results[index].profile;
      profile.push_back({{"variant", options.variants[index].name},
                         {"samples", tally.process.samples},
                         {"by_object", tally.process.byObject},
                         {"chains_cut_short", tally.cutShort},
                         {"drain", {{"samples", tally.drain.samples},
                                    {"through_poll_event", tally.drainThroughPollEvent},
                                    {"by_object", tally.drain.byObject}}},
                         {"warnings", profileWarnings(options.variants[index].name, tally)}});
    }
    sweep["profile"] = std::move(profile);
  }
  return sweep;
}

/// The summariser's CSV, then the sweep's own columns for each variant.
std::string sweepCsv(const SweepRecord& record, const SweepFigures& figures) {
  const std::string summary = csvSummary(figures.reports, figures.comparisons);
  std::string text;
  std::size_t row = 0;
  for (std::size_t start = 0; start < summary.size(); ++row) {
    const std::size_t end = summary.find('\n', start);
    text += summary.substr(start, end - start);
    if (row == 0) {
      text += ",runs_measured,rounds_p_value,unstable";
    } else if (row - 1 < figures.reports.size()) {
      const Consistency& consistency = figures.consistency[row - 1];
      text += "," + std::to_string(record.results[row - 1].rounds.size()) + "," +
              (consistency.pValue ? exact(*consistency.pValue) : std::string()) + "," +
              (consistency.unstable ? "true" : "false");
    }
    text += "\n";
    start = end == std::string::npos ? summary.size() : end + 1;
  }
  return text;
}

/// The warnings of a sweep's text output, a line each; empty when none.
std::string warningsText(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures) {
  std::string text;
  if (!options.injections.empty() && freeRunningProbe(options.program.front()))
    text += "note: " + std::string(kFreeRunningNote) + "\n";
  for (const std::string& warning : machineWarnings(record.machine)) text += "warning: " + printable(warning) + ".\n";
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    const std::string name = printable(options.variants[index].name);
    if (figures.consistency[index].unstable)
      text += "warning: " + name + "'s rounds differ from each other (p " + pText(*figures.consistency[index].pValue) +
              "): the machine's noise is as large as the effects compared here.\n";
    const RunStates& states = figures.states[index];
    if (states.separate)
      text += "warning: " + name + "'s runs fall into two groups, " + std::to_string(states.lower) +
              " at a p50 of about " + fourDigits(states.lowerP50) + " ms and " + std::to_string(states.upper) +
              " at about " + fourDigits(states.upperP50) +
              " ms: the machine has more than one state, which lasts a whole run.\n";
  }
  return text;
}

/// The runs that the interruption cut short, a line each; empty when none.
std::string cutShortText(const SweepOptions& options, const SweepRecord& record) {
  std::string text;
  for (const RunRecord& run : record.records)
    if (run.interrupted)
      text += "  " + options.variants[run.variant].name + ", " + runLabel(run.round, run.warmup) + ": " +
              std::to_string(run.lines) + (run.lines == 1 ? " line" : " lines") +
              (run.ending.empty() ? "" : ", ended with " + run.ending) + "\n";
  return text;
}

/// The sweep as text: the table, the variants, the notes and warnings, the
/// failed runs, the profile.
std::string sweepText(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                      bool profiled) {
  std::vector<std::size_t> runsMeasured;
  std::transform(record.results.begin(), record.results.end(), std::back_inserter(runsMeasured),
                 [](const VariantResults& result) { return result.rounds.size(); });
  std::string text = printableLines(machineHeader(record.machine)) + "\n" +
                     intervalsHeading(options, figures.comparisons) + "\n" +
                     comparisonTable(options.variants, figures.reports, figures.comparisons, figures.consistency,
                                     runsMeasured) +
                     "\n";
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    const Variant& variant = options.variants[index];
    std::string line = variant.name + ": " + (variant.explanation.empty() ? changesText(variant) : variant.explanation);
    if (index < options.sdl.size()) line += "; " + sdlText(options.sdl[index]);
    text += printable(line) + "\n";
  }
  const std::string notes = comparisonNotes(figures.reports, figures.comparisons);
  if (!notes.empty()) text += "\n" + notes;
  const std::string warnings = warningsText(options, record, figures);
  if (!warnings.empty()) text += "\n" + warnings;
  if (!record.failures.empty()) {
    text += "\nfailed runs (not in the figures):\n";
    for (const FailedRun& failure : record.failures) {
      text += "  " + printable(options.variants[failure.variant].name + ", " + runLabel(failure.round, failure.warmup) +
                               ": " + failure.problem) +
              "\n";
      for (const std::string& line : failure.standardErrorTail) text += "    | " + printable(line) + "\n";
    }
  }
  const std::string cutShort = cutShortText(options, record);
  if (!cutShort.empty()) text += "\ncut short by the interruption (not in the figures):\n" + cutShort;
  if (record.interrupted)
    text += "\ninterrupted by " + std::string(endRequestName(record.interruptedBy)) +
            ": the figures are those of the runs that ended in full before it\n";
  if (profiled) {
    std::vector<std::string> names;
    std::vector<ProfileTally> tallies;
    for (std::size_t index = 0; index < record.results.size(); ++index) {
      names.push_back(options.variants[index].name);
      tallies.push_back(record.results[index].profile);
    }
    text += profileText(names, tallies, kTopFunctions);
  }
  return text;
}

/// What each variant's info metric says: the program, the SDLs its runs
/// loaded, its video driver, and the machine.
std::vector<MetricLabel> variantInfo(const SweepOptions& options, const SweepRecord& record, std::size_t variant) {
  std::string sdl;
  for (std::size_t index = 0; index < record.records.size(); ++index) {
    if (record.records[index].variant != variant) continue;
    for (const LoadedLibrary& library : record.machine.runs[index].sdl) {
      const std::string version = library.version.empty() ? library.path : library.version;
      if (("/" + sdl + "/").find("/" + version + "/") == std::string::npos) sdl += (sdl.empty() ? "" : "/") + version;
    }
  }
  // The driver SDL chose under the variant's environment, where the sweep
  // checked it; else the one asked for.
  std::string driver = record.machine.videoDriver.value_or("");
  for (const EnvironmentChange& change : options.variants[variant].changes)
    if (change.name == "SDL_VIDEODRIVER") driver = change.value.value_or("");
  if (variant < options.sdl.size() && !options.sdl[variant].check.driver.empty())
    driver = options.sdl[variant].check.driver;
  const MachineRecord& machine = record.machine;
  return {{"program", std::filesystem::path(options.program.front()).filename().string()},
          {"sdl_version", sdl},
          {"video_driver", driver},
          {"pollmeter_version", machine.pollmeterVersion},
          {"cpu_model", machine.cpuModel},
          {"cores", machine.cores == 0 ? "" : std::to_string(machine.cores)},
          {"system", machine.system}};
}

/// The exposition of --openmetrics and --prometheus-text: each variant told
/// apart by its name.
std::string sweepExposition(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures) {
  std::vector<ExposedCapture> captures;
  for (std::size_t index = 0; index < figures.reports.size(); ++index) {
    std::vector<MetricLabel> identity{{"variant", options.variants[index].name}};
    identity.insert(identity.end(), options.labels.begin(), options.labels.end());
    captures.push_back({&figures.reports[index], std::move(identity), variantInfo(options, record, index)});
  }
  return exposition(captures, *options.exposition);
}

/// The sweep's output in the form asked for.
std::string sweepOutput(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                        bool profiled) {
  if (options.exposition) return sweepExposition(options, record, figures);
  if (options.json) {
    Json document = Json::parse(jsonSummary(figures.reports, figures.comparisons));
    document["machine"] = machineJson(record.machine);
    document["warnings"] = machineWarnings(record.machine);
    document["sweep"] = sweepJson(options, record, figures, profiled);
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  }
  if (options.csv) return sweepCsv(record, figures);
  if (options.markdown)
    return markdownSummary(figures.reports, figures.comparisons,
                           printableLines(machineHeader(record.machine)) + "\n\n" +
                               intervalsHeading(options, figures.comparisons));
  if (options.bmf) return bmfSummary(figures.reports, figures.comparisons);
  return sweepText(options, record, figures, profiled);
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
                                  [](const Comparison& comparison) { return comparison.verdict == "slower"; });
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

  const SweepRecord record = runAll(options, services, folder.path());
  const SweepFigures figures = figuresOf(options, record, services.err);
  const bool profiled = services.profiler != nullptr;
  const std::string text = sweepOutput(options, record, figures, profiled);
  for (const std::string& problem : record.profileProblems)
    say(services.err, "--profile: " + problem);

  bool written = options.save.empty() || saveMachine(record.machine, folder.path(), services.err);
  if (!writeAll(services.out, text)) {
    say(services.err, std::string("cannot write standard output: ") + std::strerror(errno));
    written = false;
  }
  if (written && !options.plot.empty()) {
    const std::string error = plotCaptures(figures.reports, options.plot);
    if (!error.empty()) {
      say(services.err, error);
      written = false;
    }
  }
  return sweepStatus(options, record, figures, written);
}
