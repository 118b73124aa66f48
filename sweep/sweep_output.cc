#include "sweep/sweep_output.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/interrupts.h"
#include "formats/table.h"
#include "formats/json_write.h"
#include "formats/texts.h"
#include "sweep/machine.h"

namespace {

using Json = nlohmann::ordered_json;

/// The functions shown in the profile.
constexpr std::size_t kTopFunctions = 12;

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

}  // namespace

SweepSection sweepSection(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                          bool profiled) {
  SweepSection section;
  section.machine = record.machine;
  section.intervals = intervalsHeading(options, figures.comparisons);
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    SweepVariantPart& variant = section.variants.emplace_back();
    variant.runsMeasured = record.results[index].rounds.size();
    variant.consistency = figures.consistency[index];
    variant.description = variantDescription(options, index);
    if (index < options.sdl.size()) variant.sdlVersion = versionText(options.sdl[index].target.version);
    variant.info = variantInfo(options, record, index);
  }
  section.closing = closingText(options, record, figures, profiled);
  section.details = sweepJson(options, record, figures, profiled);
  return section;
}
