/*
 * Gathers a finished sweep's options, raw records and computed figures into one structure for the
 * output writers; it measures nothing and writes nothing itself. The section builder fills in the
 * sweep-wide fields first, then one part per variant, one per recorded run, and the profile last
 * if it was asked for, with small helpers making each piece of text or part. No state is kept
 * between calls, so what ties the inputs together is position: variants, their results, their
 * checked SDLs and their figures share one index, and run records share another with the machine's
 * runs. Reordering or filtering one of these lists alone would attach figures to the wrong variant
 * or run.
 */
#include "sweep/sweep_output.h"

#include <algorithm>
#include <filesystem>
#include <iterator>

#include <nlohmann/json.hpp>

#include "cli/interrupts.h"
#include "formats/table.h"
#include "formats/texts.h"
#include "model/sign_test.h"
#include "sweep/machine.h"

namespace {

/// The functions shown in the profile.
constexpr std::size_t kTopFunctions = 12;

std::string changesText(const Variant& variant) {
  if (variant.changes.empty()) return "the environment as it is";
  std::string text;
  // A change without a value is written like one with an empty value: A set to 1 and B without a
  // value give "A=1,B=". The difference survives only in the part's list of changes, which keeps
  // the optional.
  for (const EnvironmentChange& change : variant.changes)
    text += (text.empty() ? "" : ",") + change.name + "=" + change.value.value_or("");
  return text;
}

/// "SDL 2.26.5 (sdl2), video driver x11": the SDL a variant's runs are on.
std::string sdlText(const VariantSdl& sdl) {
  return "SDL " + versionText(sdl.target.version) + " (" + apiName(sdl.target.api) + "), video driver " +
         sdl.check.driver;
}

/// What the intervals of a duet sweep's `family` comparisons, each at
/// `each`, stand for.
std::string duetIntervalsHeading(const SweepOptions& options, std::size_t family, double each) {
  std::string text = "Intervals: 95 % over the duet pairs (two duets of a variant with the CPUs swapped: the mean "
                     "of their log ratios), the sign test's for the median pair ratio";
  // The level is a fraction and is printed as a percentage, so 0.975 reads "97.5 %". A single
  // comparison needs no correction, and the clause is left out.
  if (family > 1)
    text += ", for the family of " + std::to_string(family) + " comparisons (each at " +
            formatted("%.4g", each * 100) + " %, Bonferroni)";
  // The unit here is the pair, and a pair takes two duets with the CPUs swapped, hence twice as
  // many rounds as pairs: 6 pairs would read as 12 rounds.
  const std::size_t pairs = minimumSignTestUnits(each);
  text += "; slower or faster only when the whole p50 interval lies beyond " +
          formatted("%g", options.thresholdPercent) + " %; " + std::to_string(pairs) + " pairs (" +
          std::to_string(2 * pairs) + " rounds) or more are needed.";
  return text;
}

/// What the intervals stand for: one line above the table.
std::string intervalsHeading(const SweepOptions& options, const std::vector<Comparison>& comparisons) {
  const std::size_t family = comparisons.size();
  // Leaving here means the text below has at least one comparison to speak of.
  if (family == 0) return "One variant (--profile alone): nothing is compared, the table gives its figures only.";
  ComparisonSettings settings;
  settings.family = std::max<std::size_t>(1, family);
  const double each = intervalLevel(settings);
  // Duets share the level worked out above but count their units in pairs and not in runs, so they
  // need their own wording and minimum.
  if (options.duet) return duetIntervalsHeading(options, family, each);
  std::string text = "Intervals: 95 % over the runs";
  if (family > 1)
    text += " for the family of " + std::to_string(family) + " comparisons (each at " +
            formatted("%.4g", each * 100) + " %, Bonferroni)";
  text += "; slower or faster only when the whole p50 interval lies beyond " +
          formatted("%g", options.thresholdPercent) + " %; " + std::to_string(minimumUnits(each)) +
          " runs of each variant or more are needed.";
  return text;
}

/// What the sweep's runs could have found at its intervals' level; none
/// when nothing is compared.
std::optional<SweepPower> powerOf(const SweepOptions& options, const SweepFigures& figures) {
  // The power of runs compared side against side says nothing of duets.
  if (figures.comparisons.empty() || options.duet) return std::nullopt;
  ComparisonSettings settings;
  settings.thresholdPercent = options.thresholdPercent;
  // The same family as in the heading, so that the power is stated at the level the printed
  // intervals really use.
  settings.family = figures.comparisons.size();
  const double each = intervalLevel(settings);
  std::vector<std::vector<UnitFigures>> sides;
  // One side per variant, in the order of the reports, each holding its per-run figures as the
  // units.
  std::transform(figures.reports.begin(), figures.reports.end(), std::back_inserter(sides),
                 [](const CaptureReport& report) { return report.runs; });
  return sweepPower(sides, each, options.thresholdPercent, minimumUnits(each));
}

/// The motions that `run` injected; 0 when none were asked for.
std::uint64_t motionsOf(const SweepOptions& options, const RunRecord& run) {
  // The injected counts of a run are in the order of the options' injections, so the index of the
  // motions there also finds their count. As each kind is given at most once, the first match is
  // the only one.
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

/// "NAME: what it changes; SDL 2.26.5 (sdl2), video driver x11".
std::string variantDescription(const SweepOptions& options, std::size_t index) {
  const Variant& variant = options.variants[index];
  // A variant's own explanation takes precedence; the list of its changes is used only when there
  // is none.
  std::string line = variant.name + ": " + (variant.explanation.empty() ? changesText(variant) : variant.explanation);
  // The SDL list is empty when nothing was checked, so the index is tested before it is used.
  if (index < options.sdl.size()) line += "; " + sdlText(options.sdl[index]);
  return line;
}

/// What each variant's info metric says: the program, the SDLs its runs
/// loaded, its video driver, and the machine.
std::vector<MetricLabel> variantInfo(const SweepOptions& options, const SweepRecord& record, std::size_t variant) {
  std::string sdl;
  for (std::size_t index = 0; index < record.records.size(); ++index) {
    if (record.records[index].variant != variant) continue;
    // The machine's runs are in the same order as the records, so one index serves both.
    for (const LoadedLibrary& library : record.machine.runs[index].sdl) {
      // A library that gave no version is told apart by its path instead.
      const std::string version = library.version.empty() ? library.path : library.version;
      // Adds each version once, joined by slashes. Both sides are wrapped in slashes so that only
      // a whole entry matches: with "2.26.50" already listed, "2.26.5" is still added, where a
      // plain search would have taken it for present.
      if (("/" + sdl + "/").find("/" + version + "/") == std::string::npos) sdl += (sdl.empty() ? "" : "/") + version;
    }
  }
  // The driver SDL chose under the variant's environment, where the sweep
  // checked it; else the one asked for.
  std::string driver = record.machine.videoDriver.value_or("");
  // The variant's own setting replaces the driver recorded for the machine, even with an empty
  // text when the change has no value. If the name occurs more than once, the last one wins.
  for (const EnvironmentChange& change : options.variants[variant].changes)
    if (change.name == "SDL_VIDEODRIVER") driver = change.value.value_or("");
  // Comes last because the checked driver outranks both sources above; an empty one leaves them in
  // force.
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
  // An empty requested driver becomes none, so the writers can tell "not asked for" from a name.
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
  // A variant may name a program of its own; otherwise it has the sweep's.
  part.program = variant.program.value_or(options.program.front());
  if (index < options.sdl.size()) part.sdl = sdlPart(options.sdl[index]);
  part.runsMeasured = record.results[index].rounds.size();
  part.consistency = figures.consistency[index];
  part.states = figures.states[index];
  part.description = variantDescription(options, index);
  part.info = variantInfo(options, record, index);
  part.firstLineMs = figures.firstLineMs[index];
  part.cpuSeconds = figures.cpuSeconds[index];
  part.cpuPerSecond = figures.cpuPerSecond[index];
  return part;
}

/// Run `index`, in the order run, as the writers are given it.
SweepRunPart runPart(const SweepOptions& options, const SweepRecord& record, std::size_t index) {
  const RunRecord& run = record.records[index];
  SweepRunPart part;
  part.variant = options.variants[run.variant].name;
  // Rounds are counted from 0 in the records and from 1 in the output.
  part.round = run.round + 1;
  part.warmup = run.warmup;
  part.lines = run.lines;
  part.motions = motionsOf(options, run);
  // Pairs each kind's name with this run's count by position, so the record must hold a count for
  // each of the options' injections.
  for (std::size_t kind = 0; kind < options.injections.size(); ++kind)
    part.injected.emplace_back(injectKindName(options.injections[kind].kind), run.injected[kind]);
  part.endedWith = run.ending;
  part.problem = run.problem;
  part.interrupted = run.interrupted;
  part.machine = record.machine.runs[index];
  part.firstLineMs = run.firstLineMs;
  if (run.cpuTime) {
    part.cpuUserSeconds = run.cpuTime->user;
    part.cpuSystemSeconds = run.cpuTime->system;
  }
  part.elapsedSeconds = run.elapsedMs / 1000;
  part.duet = run.duet;
  part.cpu = run.cpu;
  // A run whose figures could not be made failed after its record was
  // kept: the failure's problem is the run's.
  for (const FailedRun& failure : record.failures)
    if (failure.variant == run.variant && failure.round == run.round && failure.warmup == run.warmup &&
        failure.duet == run.duet) {
      // The duet is part of the match because, with three variants, the baseline runs in two duets
      // of the same round, and a failure in one must not be reported for the other. If several
      // failures match, the last one's problem and error tail stay.
      part.problem = failure.problem;
      part.standardErrorTail = failure.standardErrorTail;
    }
  return part;
}

/// Those of `counts` whose keys are in `top`.
std::map<std::string, std::uint64_t> countsOf(const std::map<std::string, std::uint64_t>& counts,
                                              const std::vector<std::pair<double, std::string>>& top) {
  std::map<std::string, std::uint64_t> kept;
  // A key this variant never had is left out, not added with a zero. The result is ordered by key,
  // not by rank.
  for (const auto& [largest, key] : top)
    if (const auto found = counts.find(key); found != counts.end()) kept.emplace(key, found->second);
  return kept;
}

/// Keeps in `part` of each of `variants` only the `topFunctions` keys of
/// `keyed` with the largest share anywhere: the rows the text shows.
void keepTop(std::vector<VariantProfile>& variants, ProfileCounts VariantProfile::*part, ProfileKeyed keyed,
             std::size_t topFunctions) {
  // The ranking is made once over all variants, before any is cut, so all keep the same functions.
  // With room for one, a function at 10 % in one variant and 40 % in another beats one at 20 % in
  // both, and stays in both.
  std::vector<std::pair<double, std::string>> top = rankedKeys(variants, part, keyed);
  if (top.size() > topFunctions) top.resize(topFunctions);
  // The first member pointer picks the process or the drain, the second the map to cut. The sample
  // total is untouched, so shares can still be taken of all samples.
  for (VariantProfile& variant : variants) (variant.*part).*keyed = countsOf((variant.*part).*keyed, top);
}

/// The samples of `counts`, with every one of their keys.
ProfileCounts countsPart(const SampleCounts& counts) {
  // The values are matched to the fields by position, so their order must follow that of the
  // struct.
  return {counts.samples, counts.byObject, counts.byFunction, counts.bySdlFunction};
}

}  // namespace

SweepProfile sweepProfile(const std::vector<std::string>& names, const std::vector<ProfileTally>& tallies,
                          std::size_t topFunctions) {
  SweepProfile profile{kProfileHz, kProfileStackBytes, std::string(kDrainFunction), {}};
  // Stops at the shorter list, so a name without a tally, or a tally without a name, yields no
  // entry.
  for (std::size_t index = 0; index < tallies.size() && index < names.size(); ++index) {
    const ProfileTally& tally = tallies[index];
    // The warnings are made from the whole tally, not from the shortened counts.
    profile.variants.push_back({names[index], countsPart(tally.process), countsPart(tally.drain), tally.cutShort,
                                tally.drainThroughPollEvent, profileWarnings(names[index], tally)});
  }
  // Four separate cuts: functions and SDL functions, each for the process and for the drain. A
  // function may therefore be kept in one and dropped in another; the counts by object are not
  // cut.
  for (ProfileCounts VariantProfile::*part : {&VariantProfile::process, &VariantProfile::drain})
    for (ProfileKeyed keyed : {&ProfileCounts::functions, &ProfileCounts::sdlFunctions})
      keepTop(profile.variants, part, keyed, topFunctions);
  return profile;
}

SweepSection sweepSection(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                          bool profiled) {
  SweepSection section;
  section.program = options.program.front();
  section.secondsPerRun = static_cast<double>(options.limits.length.count()) / 1000.0;
  section.rounds = options.rounds;
  section.seed = options.seed;
  section.thresholdPercent = options.thresholdPercent;
  section.motionsPerSecond = rateOf(options.injections, InjectKind::kMotions);
  for (const Injection& injection : options.injections)
    section.injectionRates.emplace_back(injectKindName(injection.kind), injection.perSecond);
  // The signal number means something only once the sweep was interrupted; otherwise the field
  // stays unset.
  if (record.interrupted) section.interruptedBy = endRequestName(record.interruptedBy);
  section.machine = record.machine;
  section.placement = record.placement;
  section.intervals = intervalsHeading(options, figures.comparisons);
  section.power = powerOf(options, figures);
  if (options.duet) {
    const DuetFigures duets = duetFigures(record.duets, std::nullopt);
    section.duet = SweepDuetPart{*options.duet, duets.coreDifferencePercent, duets.correlation};
  }
  for (std::size_t index = 0; index < options.variants.size(); ++index)
    section.variants.push_back(variantPart(options, record, figures, index));
  // Lists the records as they were run, warm-up, failed and interrupted ones included, unlike the
  // variants' count of measured runs.
  for (std::size_t index = 0; index < record.records.size(); ++index)
    section.runs.push_back(runPart(options, record, index));
  // The note concerns how injected events are drained, so it is given only when there were
  // injections and the probe runs free.
  if (!options.injections.empty() && freeRunningProbe(options.program.front()))
    section.notes.emplace_back(kFreeRunningNote);
  if (profiled) {
    std::vector<std::string> names;
    std::vector<ProfileTally> tallies;
    for (std::size_t index = 0; index < record.results.size(); ++index) {
      names.push_back(options.variants[index].name);
      tallies.push_back(record.results[index].profile);
    }
    section.profile = sweepProfile(names, tallies, kTopFunctions);
  }
  return section;
}
