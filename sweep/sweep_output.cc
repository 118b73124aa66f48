#include "sweep/sweep_output.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/interrupts.h"
#include "formats/table.h"
#include "formats/texts.h"
#include "sweep/machine.h"

namespace {

/// The functions shown in the profile.
constexpr std::size_t kTopFunctions = 12;

std::string changesText(const Variant& variant) {
  if (variant.changes.empty()) return "the environment as it is";
  std::string text;
  for (const EnvironmentChange& change : variant.changes)
    text += (text.empty() ? "" : ",") + change.name + "=" + change.value.value_or("");
  return text;
}

/// "SDL 2.26.5 (sdl2), video driver x11": the SDL a variant's runs are on.
std::string sdlText(const VariantSdl& sdl) {
  return "SDL " + versionText(sdl.target.version) + " (" + apiName(sdl.target.api) + "), video driver " +
         sdl.check.driver;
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

/// The warnings of a sweep's text output, a line each; empty when none.
std::string warningsText(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures) {
  std::string text;
  if (!options.injections.empty() && freeRunningProbe(options.program.front()))
    text += "note: " + std::string(kFreeRunningNote) + "\n";
  for (const std::string& warning : machineWarnings(record.machine)) text += "warning: " + printable(warning) + ".\n";
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    const std::string name = printable(options.variants[index].name);
    if (figures.consistency[index].unstable)
      text += "warning: " + name + "'s rounds differ from each other (p " + pValueText(*figures.consistency[index].pValue) +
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

/// "NAME: what it changes; SDL 2.26.5 (sdl2), video driver x11".
std::string variantDescription(const SweepOptions& options, std::size_t index) {
  const Variant& variant = options.variants[index];
  std::string line = variant.name + ": " + (variant.explanation.empty() ? changesText(variant) : variant.explanation);
  if (index < options.sdl.size()) line += "; " + sdlText(options.sdl[index]);
  return line;
}

/// The failed runs, each with the end of its standard error; empty when none.
std::string failuresText(const SweepOptions& options, const SweepRecord& record) {
  if (record.failures.empty()) return {};
  std::string text = "\nfailed runs (not in the figures):\n";
  for (const FailedRun& failure : record.failures) {
    text += "  " + printable(options.variants[failure.variant].name + ", " + runLabel(failure.round, failure.warmup) +
                             ": " + failure.problem) +
            "\n";
    for (const std::string& line : failure.standardErrorTail) text += "    | " + printable(line) + "\n";
  }
  return text;
}

/// What the text output ends with: the warnings, the failed and cut-short
/// runs, the interruption, the profile.
std::string closingText(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                        bool profiled) {
  std::string text;
  const std::string warnings = warningsText(options, record, figures);
  if (!warnings.empty()) text += "\n" + warnings;
  text += failuresText(options, record);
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

/// A variant's SDL as the writers are given it.
SweepSdlPart sdlPart(const VariantSdl& sdl) {
  return {apiName(sdl.target.api), versionText(sdl.target.version), sdl.check.driver,
          sdl.target.videoDriver.empty() ? std::nullopt : std::optional<std::string>(sdl.target.videoDriver),
          sdl.check.libraries};
}

/// Variant `index` as the writers are given it.
SweepVariantPart variantPart(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                             std::size_t index) {
  const Variant& variant = options.variants[index];
  SweepVariantPart part;
  part.name = variant.name;
  for (const EnvironmentChange& change : variant.changes) part.changes.emplace_back(change.name, change.value);
  part.explanation = variant.explanation;
  part.program = variant.program.value_or(options.program.front());
  if (index < options.sdl.size()) part.sdl = sdlPart(options.sdl[index]);
  part.runsMeasured = record.results[index].rounds.size();
  part.consistency = figures.consistency[index];
  part.states = figures.states[index];
  part.description = variantDescription(options, index);
  part.info = variantInfo(options, record, index);
  return part;
}

/// Run `index`, in the order run, as the writers are given it.
SweepRunPart runPart(const SweepOptions& options, const SweepRecord& record, std::size_t index) {
  const RunRecord& run = record.records[index];
  SweepRunPart part;
  part.variant = options.variants[run.variant].name;
  part.round = run.round + 1;
  part.warmup = run.warmup;
  part.lines = run.lines;
  part.motions = motionsOf(options, run);
  for (std::size_t kind = 0; kind < options.injections.size(); ++kind)
    part.injected.emplace_back(injectKindName(options.injections[kind].kind), run.injected[kind]);
  part.endedWith = run.ending;
  part.problem = run.problem;
  part.interrupted = run.interrupted;
  part.machine = record.machine.runs[index];
  for (const FailedRun& failure : record.failures)
    if (failure.variant == run.variant && failure.round == run.round && failure.warmup == run.warmup)
      part.standardErrorTail = failure.standardErrorTail;
  return part;
}

/// Each variant's profile as the JSON document gives it.
nlohmann::ordered_json profileJson(const SweepOptions& options, const SweepRecord& record) {
  nlohmann::ordered_json profile = nlohmann::ordered_json::array();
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
  return profile;
}

}  // namespace

SweepSection sweepSection(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                          bool profiled) {
  SweepSection section;
  section.program = options.program.front();
  section.secondsPerRun = static_cast<double>(options.limits.length.count()) / 1000.0;
  section.rounds = options.rounds;
  section.thresholdPercent = options.thresholdPercent;
  section.motionsPerSecond = rateOf(options.injections, InjectKind::kMotions);
  for (const Injection& injection : options.injections)
    section.injectionRates.emplace_back(injectKindName(injection.kind), injection.perSecond);
  if (record.interrupted) section.interruptedBy = endRequestName(record.interruptedBy);
  section.machine = record.machine;
  section.intervals = intervalsHeading(options, figures.comparisons);
  for (std::size_t index = 0; index < options.variants.size(); ++index)
    section.variants.push_back(variantPart(options, record, figures, index));
  for (std::size_t index = 0; index < record.records.size(); ++index)
    section.runs.push_back(runPart(options, record, index));
  section.closing = closingText(options, record, figures, profiled);
  if (profiled) section.profile = profileJson(options, record);
  return section;
}
