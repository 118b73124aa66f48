#include "sweep/sweep.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "summary/capture.h"
#include "summary/capture_reader.h"
#include "summary/interrupts.h"
#include "summary/output.h"
#include "summary/plot.h"
#include "summary/report.h"
#include "summary/table.h"
#include "sweep/consistency.h"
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
/// From the last motion to the request to end: more than one report
/// period, so that the line that counts the last motions is written.
constexpr milliseconds kMotionsSettle{600};

volatile std::sig_atomic_t interruptRequested = 0;

extern "C" void onInterrupt(int) { interruptRequested = 1; }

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
  std::uint64_t motions = 0;
  std::string ending;  ///< "status 0", "signal 9 (Killed)"; empty when it did not start
  std::string problem;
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

std::string formatted(const char* format, double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string fourDigits(double value) {
  if (value == 0) return "0";
  return formatted("%.4g", value);
}

std::string pText(double p) { return p < 0.001 ? formatted("%.1e", p) : formatted("%.3f", p); }

std::string seconds(milliseconds time) { return formatted("%g s", static_cast<double>(time.count()) / 1000.0); }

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
    (void)std::fprintf(err_, "\r%s\x1b[K", text.c_str());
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

/// The sweep's side of one run: progress, motions, the profile's start.
class SweepObserver final : public RunObserver {
 public:
  SweepObserver(const SweepOptions& options, SweepServices& services, Progress& progress, std::string label,
                std::string runName, const CaptureTally& tally, RunMachine& machine)
      : options_(options), services_(services), progress_(progress), label_(std::move(label)),
        runName_(std::move(runName)), tally_(tally), machine_(machine) {}

  void measuring(const ChildProcess& probe, milliseconds elapsed) override {
    // Once it has written a line it has started SDL, and with sdl2-compat
    // loaded SDL 3 too.
    if (!sdlRead_ && tally_.lines > 0) {
      machine_.sdl = loadedSdl(probe.id());
      sdlRead_ = true;
    }
    if (services_.profiler != nullptr && !recording_ && profileError_.empty()) {
      recording_ = services_.profiler->record(probe.id(), runName_, profileError_);
      if (!recording_ && profileError_.empty()) profileError_ = "perf record did not start";
    }
    if (options_.motionsPerSecond && services_.motions != nullptr) {
      // Motions are due from the moment the window shows, at the rate.
      if (!windowShownAt_) {
        if (services_.motions->move(probe.id(), 1) == 1) {
          windowShownAt_ = elapsed;
          motions_ = 1;
        }
      } else {
        const double due = *options_.motionsPerSecond * static_cast<double>((elapsed - *windowShownAt_).count()) /
                           1000.0;
        if (due > static_cast<double>(motions_))
          motions_ += services_.motions->move(probe.id(), static_cast<std::uint64_t>(due) - motions_ + 1);
      }
    }
    const auto left = (options_.limits.length - elapsed).count() / 1000 + 1;
    progress_.show(label_ + ": " + std::to_string(left) + " s left");
  }

  void measured() override {
    if (motions_ > 0) {
      services_.motions->sync();
      std::this_thread::sleep_for(kMotionsSettle);
    }
  }

  bool interrupted() override { return interruptRequested != 0; }

  std::unique_ptr<ChildProcess>& recording() { return recording_; }
  const std::string& profileError() const { return profileError_; }
  std::uint64_t motions() const { return motions_; }

 private:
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
  std::uint64_t motions_ = 0;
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

/// The comparison as a table: one row per variant against the first.
std::string comparisonTable(const std::vector<Variant>& variants, const std::vector<CaptureReport>& reports,
                            const std::vector<Comparison>& comparisons, const std::vector<Consistency>& consistency,
                            const std::vector<std::size_t>& runsMeasured) {
  std::vector<std::vector<std::string>> rows{
      {"variant", "runs", "lines", "p50 ms", "p99 ms", "p50 ratio", "p99 ratio", "U test p", "verdict", "rounds"}};
  for (std::size_t index = 0; index < variants.size(); ++index) {
    const CaptureReport& report = reports[index];
    std::vector<std::string> row{variants[index].name, std::to_string(runsMeasured[index]),
                                 std::to_string(report.lines),
                                 report.drain ? fourDigits(report.drain->p50) : "-",
                                 report.drain ? fourDigits(report.drain->p99) : "-"};
    if (index == 0) {
      row.insert(row.end(), {"", "", "", "baseline"});
    } else {
      const Comparison& comparison = comparisons[index - 1];
      row.push_back(comparison.p50Ratio ? formatted("%.3f", *comparison.p50Ratio) : "-");
      row.push_back(comparison.p99Ratio ? formatted("%.3f", *comparison.p99Ratio) : "-");
      row.push_back(comparison.pValue ? pText(*comparison.pValue) : "-");
      row.push_back(comparison.verdict);
    }
    const Consistency& check = consistency[index];
    row.push_back(!check.pValue ? "-" : (check.unstable ? "unstable" : "consistent") + std::string(" (p ") +
                                            pText(*check.pValue) + ")");
    rows.push_back(std::move(row));
  }
  // Names, verdicts and the rounds' check read left to right.
  return alignedText(rows, {0, 8, 9});
}

/// "round 2" or "warm-up 1", `round` from 0.
std::string runLabel(std::size_t round, bool warmup) {
  return (warmup ? "warm-up " : "round ") + std::to_string(round + 1);
}

/// The warm-up runs, then the counted rounds.
std::vector<std::pair<PlannedRun, bool>> planWithWarmup(const SweepOptions& options) {
  std::vector<std::pair<PlannedRun, bool>> steps;
  for (const PlannedRun& run : planRuns(options.variants.size(), options.warmup)) steps.emplace_back(run, true);
  for (const PlannedRun& run : planRuns(options.variants.size(), options.rounds)) steps.emplace_back(run, false);
  return steps;
}

bool writeAll(std::FILE* stream, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

void catchInterrupts() { catchSigint(onInterrupt); }

std::string planText(const SweepOptions& options) {
  const std::vector<std::pair<PlannedRun, bool>> runs = planWithWarmup(options);
  const std::string warmups =
      options.warmup == 0 ? ""
                          : " after " + std::to_string(options.warmup) +
                                (options.warmup == 1 ? " warm-up round" : " warm-up rounds");
  std::string text = "pollmeter-sweep: " + std::to_string(runs.size()) + " runs of " + seconds(options.limits.length) +
                     ", " + std::to_string(options.rounds) + (options.rounds == 1 ? " round of " : " rounds of ") +
                     std::to_string(options.variants.size()) + " variants" + warmups + ", at least " + seconds(options.limits.length * static_cast<long>(runs.size())) + " in all:\n";
  for (bool warmup : {true, false})
    for (std::size_t round = 0; round < (warmup ? options.warmup : options.rounds); ++round) {
      text += "  " + runLabel(round, warmup) + ":";
      for (const auto& [run, isWarmup] : runs)
        if (isWarmup == warmup && run.round == round) text += " " + options.variants[run.variant].name;
      text += "\n";
    }
  return text;
}

int runSweep(const SweepOptions& options, SweepServices services) {
  CaptureFolder folder(options.save);
  if (!folder.error().empty()) {
    (void)std::fprintf(services.err, "pollmeter-sweep: cannot make the capture folder %s\n", folder.error().c_str());
    return kSweepFailed;
  }
  if (services.profiler != nullptr) services.profiler->useFolder(folder.path().string());
  (void)writeAll(services.err, planText(options));

  std::vector<VariantResults> results(options.variants.size());
  for (std::size_t index = 0; index < results.size(); ++index) {
    results[index].pooled =
        std::make_unique<CaptureTally>(options.variants[index].name, InvalidLines::Fail, kWorstKept, std::nullopt);
    results[index].lines = std::make_unique<ConcatenatedLines>(*results[index].pooled);
  }
  std::vector<FailedRun> failures;
  std::vector<RunRecord> records;
  std::vector<std::string> profileProblems;
  bool interrupted = false;
  Progress progress(options.progress, services.err);
  const std::vector<std::string> baseEnvironment = services.launcher.environment();
  MachineRecord machine = collectMachine(options.version, baseEnvironment);
  const std::vector<std::pair<PlannedRun, bool>> plan = planWithWarmup(options);

  for (std::size_t step = 0; step < plan.size() && !interrupted; ++step) {
    const auto& [planned, warmup] = plan[step];
    const Variant& variant = options.variants[planned.variant];
    VariantResults& result = results[planned.variant];
    const std::string runName =
        variant.name + "-" + std::to_string(planned.round + 1) + (warmup ? "-warmup" : "");
    const std::filesystem::path capturePath = folder.path() / (runName + ".txt");

    std::ofstream capture(capturePath, std::ios::binary | std::ios::trunc);
    CaptureTally tally(runName, InvalidLines::Fail, kWorstKept, std::nullopt);
    CaptureReader reader(tally);
    RunMachine& runMachine = machine.runs.emplace_back(RunMachine{runName, loadAverage(), std::nullopt, {}});
    SweepObserver observer(options, services, progress,
                           "[" + std::to_string(step + 1) + "/" + std::to_string(plan.size()) + "] " + variant.name +
                               ", " + runLabel(planned.round, warmup) + " of " +
                               std::to_string(warmup ? options.warmup : options.rounds),
                           runName, tally, runMachine);
    RunOutcome outcome = runProbe(services.launcher, options.program, applyChanges(baseEnvironment, variant.changes),
                                  options.placement, options.limits, observer, [&](std::string_view bytes) {
                                    capture.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                                    reader.feed(bytes);
                                  });
    runMachine.loadEnd = loadAverage();
    progress.clear();
    tally.truncatedLastLine = reader.finish();
    capture.close();
    interrupted = outcome.interrupted;

    std::string problem = outcome.problem(options.limits);
    if (problem.empty() && tally.error()) problem = "wrote what is not a report line: " + *tally.error();
    if (problem.empty() && tally.lines == 0) problem = "wrote no report line";
    if (problem.empty() && !capture) problem = "its capture could not be written to " + capturePath.string();

    if (const std::unique_ptr<ChildProcess>& recording = observer.recording()) {
      ProfileTally warmupProfile;
      std::string trouble = services.profiler->finish(*recording, options.limits.grace);
      if (trouble.empty()) trouble = services.profiler->read(runName, warmup ? warmupProfile : result.profile);
      if (!trouble.empty()) profileProblems.push_back(runName + ": " + std::move(trouble));
    } else if (!observer.profileError().empty()) {
      profileProblems.push_back(runName + ": " + observer.profileError());
    }

    RunRecord record{planned.variant, planned.round, warmup, tally.lines, observer.motions(),
                     outcome.end ? outcome.end->describe() : std::string(), problem};
    records.push_back(record);
    if (!problem.empty()) {
      failures.push_back({planned.variant, planned.round, warmup, problem, outcome.standardErrorTail});
      (void)std::fprintf(services.err, "pollmeter-sweep: %s, %s: %s\n", variant.name.c_str(),
                         runLabel(planned.round, warmup).c_str(), problem.c_str());
      for (const std::string& line : outcome.standardErrorTail)
        (void)std::fprintf(services.err, "  | %s\n", line.c_str());
      continue;
    }
    // A warm-up run is only run: its capture stays in the folder, its lines
    // go into no figure.
    if (warmup) continue;
    std::string error;
    std::optional<CaptureReport> report = reportOf(tally, error);
    if (!report) {
      failures.push_back({planned.variant, planned.round, warmup, error, {}});
      continue;
    }
    result.rounds.push_back(std::move(*report));
    // The pooled figures are read back from the capture that was kept, so
    // that only runs that ended well are in them.
    std::ifstream saved(capturePath, std::ios::binary);
    CaptureReader pooledReader(*result.lines);
    std::vector<char> buffer(1 << 16);
    while (saved.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || saved.gcount() > 0)
      pooledReader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(saved.gcount())));
    (void)pooledReader.finish();
    result.lines->next();
  }

  std::vector<CaptureReport> reports;
  std::vector<Consistency> consistency;
  std::vector<std::size_t> runsMeasured;
  bool figuresFailed = false;
  for (std::size_t index = 0; index < results.size(); ++index) {
    std::string error;
    std::optional<CaptureReport> report = reportOf(*results[index].pooled, error);
    if (!report) {
      (void)std::fprintf(services.err, "pollmeter-sweep: %s\n", error.c_str());
      figuresFailed = true;
      CaptureTally empty(options.variants[index].name, InvalidLines::Fail, kWorstKept, std::nullopt);
      report = reportOf(empty, error);
    }
    reports.push_back(std::move(*report));
    consistency.push_back(checkConsistency(results[index].rounds));
    runsMeasured.push_back(results[index].rounds.size());
  }
  const std::vector<Comparison> comparisons = compare(reports);
  const std::vector<std::string> machineWarned = machineWarnings(machine);

  std::string text;
  if (options.json) {
    Json document = Json::parse(jsonSummary(reports, comparisons));
    Json sweep = {{"program", options.program.front()},
                  {"seconds_per_run", static_cast<double>(options.limits.length.count()) / 1000.0},
                  {"rounds", options.rounds},
                  {"motions_per_second", options.motionsPerSecond ? Json(*options.motionsPerSecond) : Json(nullptr)},
                  {"interrupted", interrupted},
                  {"variants", Json::array()},
                  {"runs", Json::array()}};
    for (std::size_t index = 0; index < options.variants.size(); ++index) {
      const Variant& variant = options.variants[index];
      Json changes = Json::object();
      for (const EnvironmentChange& change : variant.changes)
        changes[change.name] = change.value ? Json(*change.value) : Json(nullptr);
      sweep["variants"].push_back({{"name", variant.name},
                                   {"changes", changes},
                                   {"explanation", variant.explanation},
                                   {"runs_measured", runsMeasured[index]},
                                   {"rounds_p_value", consistency[index].pValue ? Json(*consistency[index].pValue)
                                                                                : Json(nullptr)},
                                   {"unstable", consistency[index].unstable}});
    }
    for (std::size_t index = 0; index < records.size(); ++index) {
      const RunRecord& record = records[index];
      Json run = {{"variant", options.variants[record.variant].name},
                  {"round", record.round + 1},
                  {"warmup", record.warmup},
                  {"lines", record.lines},
                  {"motions", record.motions},
                  {"ended_with", record.ending},
                  {"failed", !record.problem.empty()},
                  {"problem", record.problem}};
      run.update(runMachineJson(machine.runs[index]));
      for (const FailedRun& failure : failures)
        if (failure.variant == record.variant && failure.round == record.round && failure.warmup == record.warmup)
          run["standard_error_tail"] = failure.standardErrorTail;
      sweep["runs"].push_back(std::move(run));
    }
    if (services.profiler != nullptr) {
      Json profile = Json::array();
      for (std::size_t index = 0; index < results.size(); ++index)
        profile.push_back({{"variant", options.variants[index].name},
                           {"samples", results[index].profile.samples},
                           {"by_object", results[index].profile.byObject}});
      sweep["profile"] = std::move(profile);
    }
    document["machine"] = machineJson(machine);
    document["warnings"] = machineWarned;
    document["sweep"] = std::move(sweep);
    text = document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  } else if (options.csv) {
    // The summariser's columns, then the sweep's own for each variant.
    const std::string summary = csvSummary(reports, comparisons);
    std::size_t row = 0;
    for (std::size_t start = 0; start < summary.size(); ++row) {
      const std::size_t end = summary.find('\n', start);
      text += summary.substr(start, end - start);
      if (row == 0) text += ",runs_measured,rounds_p_value,unstable";
      else if (row - 1 < reports.size())
        text += "," + std::to_string(runsMeasured[row - 1]) + "," +
                (consistency[row - 1].pValue ? formatted("%.6g", *consistency[row - 1].pValue) : std::string()) +
                "," + (consistency[row - 1].unstable ? "true" : "false");
      text += "\n";
      start = end == std::string::npos ? summary.size() : end + 1;
    }
  } else {
    text = machineHeader(machine) + "\n";
    text += comparisonTable(options.variants, reports, comparisons, consistency, runsMeasured);
    text += "\n";
    for (const Variant& variant : options.variants)
      text += variant.name + ": " + (variant.explanation.empty() ? changesText(variant) : variant.explanation) + "\n";
    for (std::size_t index = 0; index < options.variants.size(); ++index)
      if (consistency[index].unstable)
        text += "\nwarning: " + options.variants[index].name +
                "'s rounds differ from each other (p " + pText(*consistency[index].pValue) +
                "): the machine's noise is as large as the effects compared here.";
    for (const std::string& warning : machineWarned) text += "\nwarning: " + warning + ".";
    if (std::any_of(consistency.begin(), consistency.end(), [](const Consistency& c) { return c.unstable; }) ||
        !machineWarned.empty())
      text += "\n";
    if (!failures.empty()) {
      text += "\nfailed runs (not in the figures):\n";
      for (const FailedRun& failure : failures) {
        text += "  " + options.variants[failure.variant].name + ", " + runLabel(failure.round, failure.warmup) +
                ": " + failure.problem + "\n";
        for (const std::string& line : failure.standardErrorTail) text += "    | " + line + "\n";
      }
    }
    if (interrupted) text += "\ninterrupted: the figures are those of the runs made so far\n";
    if (services.profiler != nullptr) {
      std::vector<std::string> names;
      std::vector<ProfileTally> tallies;
      for (std::size_t index = 0; index < results.size(); ++index) {
        names.push_back(options.variants[index].name);
        tallies.push_back(results[index].profile);
      }
      text += "\nprofile (perf, cpu-clock, the share of each variant's samples):\n" +
              profileTables(names, tallies, kTopFunctions);
    }
  }
  for (const std::string& problem : profileProblems)
    (void)std::fprintf(services.err, "pollmeter-sweep: --profile: %s\n", problem.c_str());

  int status = kSweepDone;
  if (!options.save.empty()) {
    Json record = machineJson(machine);
    record["warnings"] = machineWarned;
    std::ofstream file(folder.path() / "machine.json", std::ios::trunc);
    file << record.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    if (!file.flush()) {
      (void)std::fprintf(services.err, "pollmeter-sweep: cannot write %s\n",
                         (folder.path() / "machine.json").string().c_str());
      status = kSweepFailed;
    }
  }
  if (!writeAll(services.out, text)) {
    (void)std::fprintf(services.err, "pollmeter-sweep: cannot write standard output: %s\n", std::strerror(errno));
    status = kSweepFailed;
  }
  if (!options.plot.empty()) {
    const std::string error = plotCaptures(reports, options.plot);
    if (!error.empty()) {
      (void)std::fprintf(services.err, "pollmeter-sweep: %s\n", error.c_str());
      status = kSweepFailed;
    }
  }
  if (status == kSweepDone && (!failures.empty() || interrupted || figuresFailed || !profileProblems.empty()))
    status = kSweepFailed;
  const bool slower = std::any_of(comparisons.begin(), comparisons.end(),
                                  [](const Comparison& comparison) { return comparison.verdict == "slower"; });
  if (status == kSweepDone && options.failIfSlower && slower) status = kSweepSlower;
  return status;
}
