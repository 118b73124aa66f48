/*
 * Turns captures, comparisons and an optional sweep into one JSON text. jsonSummary builds the
 * document from the top down: each helper takes one record by const reference and returns a Json
 * value, which its caller places under a key, so the helpers share no state. The ordered_json type
 * keeps keys in the order the code inserts them. Small records have a to_json function instead, so
 * a whole vector of them converts when it is named as a value. A value that was not measured is
 * mostly written as null, but a few keys are left out altogether. capturesFromJson reads the
 * captures back, so the key names and the positions within arrays are a contract with it.
 */
#include "formats/json_write.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "formats/texts.h"

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// How nlohmann/json writes the figures' records; found by argument-dependent
// lookup, so beside the records' own namespace.
void to_json(Json& json, const WorstFigure& drain) {
  // A braced list becomes an object when each element is itself a pair that starts with a string,
  // as here; otherwise it becomes an array. The four-key object therefore depends on every entry
  // staying a pair.
  json = {{"line", drain.line}, {"drain_ms", drain.drainMs}, {"events", drain.events}, {"source", drain.source}};
}
// Two plain values, not pairs, give an array: a bucket of value 0.5 counted 12 times becomes [0.5,
// 12]. A reader knows the parts by position alone, so their order must not change.
void to_json(Json& json, const WeightedValue& bucket) { json = {bucket.value, bucket.count}; }
void to_json(Json& json, const UnitFigures& unit) { json = {unit.p50, unit.p99}; }
void to_json(Json& json, const StallFigure& stall) { json = {stall.line, stall.drainMs}; }
void to_json(Json& json, const StallPattern& pattern) {
  // The period is stored in lines; the seconds are derived from it on writing, as lines times
  // kLineMs over 1000, so the two cannot disagree. An empty source becomes null rather than an
  // empty string.
  json = {{"period_lines", pattern.periodLines},
          {"period_s", pattern.periodLines * kLineMs / 1000},
          {"typical_ms", pattern.typicalMs},
          {"seen", pattern.seen},
          {"first_line", pattern.firstLine},
          {"last_line", pattern.lastLine},
          {"source", pattern.source.empty() ? Json(nullptr) : Json(pattern.source)}};
}
void to_json(Json& json, const SeriesPoint& point) { json = {point.firstLine, point.lastLine, point.min, point.max}; }

namespace {

// Called for all drains and for those with and without events; a capture that lacks one kind gets
// null for that key, so the key itself is still present.
Json figuresJson(const std::optional<DrainFigures>& figures) {
  if (!figures) return nullptr;
  return Json{{"min", figures->min}, {"p50", figures->p50}, {"p90", figures->p90}, {"p99", figures->p99},
              {"p999", figures->p999}, {"max", figures->max}, {"mean", figures->mean}};
}

// Tells a value that is absent from one that is zero: an empty optional gives null, while 0.0 is
// written as a number. An overload further down does the same for strings.
Json optionalJson(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Whether firstError is empty decides both of the last two keys, so a line number is never written
// without the error text it belongs to.
Json leftOutJson(const LeftOutLines& leftOut) {
  return {{"heap_summary_lines", leftOut.heapSummary},
          {"error_report_lines", leftOut.errorReport},
          {"first_error", leftOut.firstError.empty() ? Json(nullptr) : Json(leftOut.firstError)},
          {"first_error_line", leftOut.firstError.empty() ? Json(nullptr) : Json(leftOut.firstErrorLine)}};
}

// Null stands for no stall figures at all; with figures present, bar_ms alone can still be null.
// The kept stalls and the patterns convert through their to_json functions, the former as [line,
// ms] arrays and the latter as objects.
Json stallsJson(const std::optional<StallFigures>& stalls) {
  if (!stalls) return nullptr;
  return Json{{"factor", kStallFactor},
              {"bar_ms", stalls->barMs ? Json(*stalls->barMs) : Json(nullptr)},
              {"count", stalls->count},
              {"kept", stalls->kept},
              {"patterns", stalls->patterns}};
}

// The sum of ticks is optional within the pool, so sum_ticks can be null while sum_ms has a value.
// When present it goes through decimal first, not straight into Json as the other figures do.
Json poolJson(const std::optional<DrainPool>& pool) {
  if (!pool) return nullptr;
  return Json{{"count", pool->count},
              {"min_ms", pool->minMs},
              {"max_ms", pool->maxMs},
              {"sum_ms", pool->sumMs},
              {"sum_ticks", pool->sumTicks ? Json(decimal(*pool->sumTicks)) : Json(nullptr)},
              {"histogram_ms", pool->histogram}};
}

// Json::array is spelled out because a bare braced list cannot be an operand of the conditional
// operator. A ratio between 0.98 and 1.03 gives [0.98, 1.03].
Json intervalJson(const std::optional<RatioInterval>& interval) {
  return interval ? Json::array({interval->lower, interval->upper}) : Json(nullptr);
}

Json comparisonJson(const Comparison& comparison) {
  const UnitComparison& result = comparison.result;
  // Each ratio and its interval come from the same optional, so they are null together, but p50
  // and p99 can be missing independently. The interval_level is taken from p50, so it is null
  // whenever p50 is, even if p99 has a value.
  Json entry = {{"baseline", comparison.baseline},
          {"other", comparison.other},
          {"units", unitsName(comparison.units)},
          {"baseline_units", result.baselineUnits},
          {"other_units", result.otherUnits},
          {"baseline_units_left_out", result.baselineLeftOut},
          {"other_units_left_out", result.otherLeftOut},
          {"p50_ratio", result.p50 ? Json(result.p50->estimate) : Json(nullptr)},
          {"p50_ratio_interval", intervalJson(result.p50)},
          {"p99_ratio", result.p99 ? Json(result.p99->estimate) : Json(nullptr)},
          {"p99_ratio_interval", intervalJson(result.p99)},
          {"interval_level", result.p50 ? Json(result.p50->level) : Json(nullptr)},
          {"threshold_percent", comparison.thresholdPercent},
          {"within_threshold", result.withinThreshold},
          // The U test of the lines as if independent: shown, never decisive.
          {"lines_p_value", optionalJson(comparison.pValue)},
          {"verdict", verdictName(comparison.result.verdict)},
          {"units_to_resolve", result.unitsToResolve ? Json(*result.unitsToResolve) : Json(nullptr)},
          {"note", comparison.note}};
  // Only a duet sweep's comparisons have CPUs to tell apart.
  if (comparison.units == ComparisonUnits::kDuetPairs) {
    // These keys are absent from other kinds of comparison. Within a duet comparison they are
    // present, and null when the figure is unknown.
    entry["core_difference_percent"] = optionalJson(comparison.coreDifferencePercent);
    entry["duet_correlation"] = optionalJson(comparison.duetCorrelation);
  }
  return entry;
}

/// A figure of one value per run compared as the drain's p50 is: its ratio,
/// interval and verdict; null when not compared.
Json runFigureComparisonJson(const std::optional<Comparison>& comparison) {
  if (!comparison) return nullptr;
  // The figure has one value per run and its result sits in the p50 slot, so the keys say plain
  // "ratio" and p99 is not written.
  const UnitComparison& result = comparison->result;
  return {{"baseline_units", result.baselineUnits},
          {"other_units", result.otherUnits},
          {"ratio", result.p50 ? Json(result.p50->estimate) : Json(nullptr)},
          {"ratio_interval", intervalJson(result.p50)},
          {"interval_level", result.p50 ? Json(result.p50->level) : Json(nullptr)},
          {"within_threshold", result.withinThreshold},
          {"verdict", verdictName(result.verdict)},
          {"units_to_resolve", result.unitsToResolve ? Json(*result.unitsToResolve) : Json(nullptr)}};
}

Json machinesJson(const std::vector<MachineUnit>& machines) {
  Json array = Json::array();
  // Built by hand to flatten the figures beside the name: [name, p50, p99]. Passing
  // machine.figures whole would nest them as [name, [p50, p99]] through to_json.
  std::transform(machines.begin(), machines.end(), std::back_inserter(array), [](const MachineUnit& machine) {
    return Json{machine.name, machine.figures.p50, machine.figures.p99};
  });
  return array;
}

}  // namespace

namespace {

Json captureJson(const CaptureReport& capture) {
  // The event total is written as an integer below 2^53, where a double holds every whole number
  // exactly, so 1200.0 appears as 1200; from there on it stays a floating-point number. The pool
  // needs both kinds: with one missing the whole entry is null, not half filled. An empty vector,
  // such as a capture without runs, becomes [] and not null.
  return {
    {"name", capture.name},
    {"lines", capture.lines},
    {"skipped", capture.skipped},
    {"left_out", leftOutJson(capture.leftOut)},
    {"truncated_last_line", capture.truncatedLastLine},
    {"frequency_hz", capture.frequencyHz ? Json(*capture.frequencyHz) : Json(nullptr)},
    {"frequency_inferred", capture.frequencyInferred},
    {"drain_ms", figuresJson(capture.drain)},
    {"drain_ms_with_events", figuresJson(capture.withEvents)},
    {"drain_ms_without_events", figuresJson(capture.withoutEvents)},
    {"events",
     {{"total", capture.eventTotal < 9007199254740992.0 ? Json(static_cast<std::uint64_t>(capture.eventTotal))
                                                         : Json(capture.eventTotal)},
      {"max_per_line", capture.eventMaxPerLine},
      {"lines_with_events", capture.linesWithEvents}}},
    {"worst", capture.worst},
    // [bucket middle in ms, count] of every drain, in value order, and
    // [first line, last line, min ms, max ms] over the run.
    {"drain_histogram_ms", capture.histogram},
    {"drain_series_ms", capture.series},
    // [p50 ms, p99 ms] of each run, and of each block of consecutive
    // lines of a single run: the units of a later comparison.
    {"runs", capture.runs},
    {"blocks", capture.blocks},
    // [name, p50 ms, p99 ms] of each machine of a fleet (--machines).
    {"machines", machinesJson(capture.machines)},
    // The lines at or above factor x p50 ([line, ms] of the first
    // ones) and the periods they recur at.
    {"stalls", stallsJson(capture.stalls)},
    // What --merge pools, by kind: exact counts, extremes and sums, and
    // the histogram of bucket middles not clamped to the extremes.
    {"frequency_mixed", capture.frequencyMixed},
    {"pool",
     capture.poolWithEvents && capture.poolWithoutEvents
         ? Json{{"with_events", poolJson(capture.poolWithEvents)},
                {"without_events", poolJson(capture.poolWithoutEvents)},
                {"events_total", decimal(capture.eventTotalExact)}}
         : Json(nullptr)},
  };
}

// Null means the string was never set; a string that is set but empty is still written as "". This
// differs from the fields here that test empty() and turn an empty string into null.
Json optionalJson(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// A library whose version is empty is still listed, with null as its version. An empty list gives
// [].
Json libraryJson(const std::vector<LoadedLibrary>& libraries) {
  Json list = Json::array();
  std::transform(libraries.begin(), libraries.end(), std::back_inserter(list), [](const LoadedLibrary& library) {
    return Json{{"path", library.path}, {"version", library.version.empty() ? Json(nullptr) : Json(library.version)}};
  });
  return list;
}

/// {"NAME": VALUE} of each pair, in their order.
template <typename Value>
Json pairsJson(const std::vector<std::pair<std::string, Value>>& pairs) {
  // Starting from an object makes an empty list come out as {}; a default Json would stay null. A
  // repeated name keeps its first position and takes its last value: a=1, b=2, a=3 gives
  // {"a":3,"b":2}.
  Json object = Json::object();
  for (const auto& [name, value] : pairs) object[name] = value;
  return object;
}

Json sdlJson(const std::optional<SweepSdlPart>& sdl) {
  if (!sdl) return nullptr;
  // The versions are written as they stand here, so an empty one is "" and not null as in
  // libraryJson.
  Json libraries = Json::array();
  std::transform(sdl->libraries.begin(), sdl->libraries.end(), std::back_inserter(libraries),
                 [](const LoadedLibrary& library) { return Json{{"path", library.path}, {"version", library.version}}; });
  return {{"api", sdl->api},
          {"version", sdl->version},
          {"video_driver", sdl->videoDriver},
          {"video_driver_asked", optionalJson(sdl->videoDriverAsked)},
          {"libraries", std::move(libraries)}};
}

Json variantJson(const SweepVariantPart& variant) {
  Json changes = Json::object();
  // A change without a value becomes null, which keeps it apart from a change to an empty string.
  for (const auto& [name, value] : variant.changes) changes[name] = optionalJson(value);
  const RunStates& states = variant.states;
  // The run_states entry holds two objects, the lower state first, when the runs fall into
  // separate states, and is null otherwise. The p50 figures at the end are optional one by one.
  return {{"name", variant.name},
          {"changes", std::move(changes)},
          {"explanation", variant.explanation},
          {"program", variant.program},
          {"sdl", sdlJson(variant.sdl)},
          {"runs_measured", variant.runsMeasured},
          {"rounds_p_value", optionalJson(variant.consistency.pValue)},
          {"unstable", variant.consistency.unstable},
          {"run_states", states.separate ? Json::array({{{"runs", states.lower}, {"p50_ms", states.lowerP50}},
                                                        {{"runs", states.upper}, {"p50_ms", states.upperP50}}})
                                         : Json(nullptr)},
          {"first_line_ms_p50", optionalJson(variant.firstLineMs.p50)},
          {"cpu_seconds_p50", optionalJson(variant.cpuSeconds.p50)},
          {"cpu_per_second_p50", optionalJson(variant.cpuPerSecond)}};
}

Json runJson(const SweepRunPart& run) {
  // The failed flag is derived from problem, so an empty problem always goes with false and any
  // text with true. The interrupted flag is stored separately and does not affect it.
  Json entry = {{"variant", run.variant},
                {"round", run.round},
                {"warmup", run.warmup},
                {"lines", run.lines},
                {"motions", run.motions},
                {"injected", pairsJson(run.injected)},
                {"ended_with", run.endedWith},
                {"failed", !run.problem.empty()},
                {"problem", run.problem},
                {"interrupted", run.interrupted},
                {"first_line_ms", optionalJson(run.firstLineMs)},
                {"cpu_user_s", optionalJson(run.cpuUserSeconds)},
                {"cpu_system_s", optionalJson(run.cpuSystemSeconds)},
                {"elapsed_s", run.elapsedSeconds},

                {"duet", run.duet ? Json(*run.duet) : Json(nullptr)},
                {"cpu", run.cpu ? Json(*run.cpu) : Json(nullptr)}};
  // Merges the run's load and library keys into this same object instead of nesting them. None of
  // those names is used above, so they are appended; a key of the same name would be overwritten.
  entry.update(runMachineJson(run.machine));
  // Left out, not null, when no tail was kept.
  if (run.standardErrorTail) entry["standard_error_tail"] = *run.standardErrorTail;
  return entry;
}

/// A variant's entry in "profile": its samples by object, for the process
/// and for the drain, and its warnings.
Json profileJson(const VariantProfile& variant) {
  return {{"variant", variant.variant},
          {"samples", variant.process.samples},
          {"by_object", variant.process.byObject},
          {"chains_cut_short", variant.chainsCutShort},
          {"drain",
           {{"samples", variant.drain.samples},
            {"through_poll_event", variant.drainThroughPollEvent},
            {"by_object", variant.drain.byObject}}},
          {"warnings", variant.warnings}};
}

/// What the sweep could have found; null with too few runs or no spread.
Json powerJson(const std::optional<SweepPower>& power) {
  // The rounds needed for the threshold can be null while the other figures are present.
  if (!power) return nullptr;
  return {{"runs_per_side", power->runsPerSide},
          {"spread_percent", power->spreadPercent},
          {"detectable_percent", power->detectablePercent},
          {"power", power->power},
          {"rounds_for_threshold",
           power->roundsForThreshold ? Json(*power->roundsForThreshold) : Json(nullptr)}};
}

/// A duet sweep's CPUs and what they did; null for runs one at a time.
Json duetJson(const std::optional<SweepDuetPart>& duet) {
  if (!duet) return nullptr;
  return {{"cpus", duet->cpus},
          {"core_difference_percent", optionalJson(duet->coreDifferencePercent)},
          {"correlation", optionalJson(duet->correlation)}};
}

/// Where every run placed the probe, and the placement probe's figures.
Json placementJson(const SweepPlacement& placement) {
  Json cores = Json::array();
  std::transform(placement.cores.begin(), placement.cores.end(), std::back_inserter(cores),
                 [](const SweepPlacementCore& core) -> Json {
                   // The lambdas name Json as their return type because a return type cannot be
                   // deduced from a braced list.
                   return {{"cpu", core.cpu},
                           {"p50_ms", core.p50Ms},
                           {"runs", core.runs},
                           {"shares_display_core", core.sharesDisplayCore}};
                 });
  Json excluded = Json::array();
  std::transform(placement.excluded.begin(), placement.excluded.end(), std::back_inserter(excluded),
                 [](const SweepExcludedCpu& cpu) -> Json { return {{"cpu", cpu.cpu}, {"why", cpu.why}}; });
  // A single chosen CPU is given when the list has exactly one and it did not come from --pin: [3]
  // chosen otherwise gives 3, while [3] from --pin, [2, 3] or an empty list give null. The size
  // test also keeps front() from running on an empty list. The cpus key lists them in every case.
  return {{"by", placement.by},
          {"chosen", placement.cpus.size() == 1 && placement.by != "--pin" ? Json(placement.cpus.front()) : Json(nullptr)},
          {"cpus", placement.cpus},
          {"cores", cores},
          {"excluded", excluded},
          {"summary", placement.summary},
          {"warning", optionalJson(placement.warning)}};
}

/// The document's "sweep": its plan, its variants and its runs.
Json sweepJson(const SweepSection& sweep) {
  // The variants and runs start as empty arrays, so a sweep without any still writes [] for them.
  // Both interrupted keys come from the one optional: false goes with null, true with its text.
  Json document = {{"program", sweep.program},
                   {"seconds_per_run", sweep.secondsPerRun},
                   {"rounds", sweep.rounds},
                   {"seed", sweep.seed},
                   {"threshold_percent", sweep.thresholdPercent},
                   {"motions_per_second", optionalJson(sweep.motionsPerSecond)},
                   {"injections_per_second", pairsJson(sweep.injectionRates)},
                   {"interrupted", sweep.interruptedBy.has_value()},
                   {"interrupted_by", optionalJson(sweep.interruptedBy)},
                   {"power", powerJson(sweep.power)},
                   {"duet", duetJson(sweep.duet)},
                   {"placement", placementJson(sweep.placement)},
                   {"variants", Json::array()},
                   {"runs", Json::array()}};
  for (const SweepVariantPart& variant : sweep.variants) document["variants"].push_back(variantJson(variant));
  for (const SweepRunPart& run : sweep.runs) document["runs"].push_back(runJson(run));
  if (sweep.profile) {
    // The key exists when the sweep was profiled, even if no variant has an entry, in which case
    // it is [].
    document["profile"] = Json::array();
    for (const VariantProfile& variant : sweep.profile->variants) document["profile"].push_back(profileJson(variant));
  }
  return document;
}

}  // namespace

Json machineJson(const MachineRecord& machine) {
  // The load at the start comes from the first run and the load at the end from the last, so with
  // three runs the middle one does not count. The empty tests must come first, since front() and
  // back() on an empty vector are undefined.
  return {{"pollmeter_version", machine.pollmeterVersion},
          {"cpu_model", machine.cpuModel.empty() ? Json(nullptr) : Json(machine.cpuModel)},
          {"cores", machine.cores},
          {"system", machine.system},
          {"governor", optionalJson(machine.governor)},
          {"load_start", machine.runs.empty() ? Json(nullptr) : optionalJson(machine.runs.front().loadStart)},
          {"load_end", machine.runs.empty() ? Json(nullptr) : optionalJson(machine.runs.back().loadEnd)},
          {"sdl", libraryJson(sdlLoaded(machine))},
          {"sdl_videodriver", optionalJson(machine.videoDriver)},
          {"display", optionalJson(machine.display)},
          {"wayland_display", optionalJson(machine.waylandDisplay)}};
}

Json runMachineJson(const RunMachine& run) {
  // Must stay an object, because runJson merges it into a run's entry with update.
  return {{"load_start", optionalJson(run.loadStart)},
          {"load_end", optionalJson(run.loadEnd)},
          {"sdl", libraryJson(run.sdl)}};
}

std::string jsonSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                        const SweepSection* sweep) {
  // The schema comes first, and both arrays are present even when empty. The final dump indents by
  // two spaces and puts the replacement character in place of bytes that are not UTF-8, where the
  // default handler would throw.
  Json document = {{"schema", kJsonSchema}, {"captures", Json::array()}, {"comparisons", Json::array()}};
  for (const CaptureReport& capture : captures) document["captures"].push_back(captureJson(capture));
  for (const Comparison& comparison : comparisons) {
    Json entry = comparisonJson(comparison);
    // A sweep compares the figures each run gives once beside the drain's.
    if (sweep != nullptr && comparison.other < sweep->variants.size()) {
      // The comparison's other index serves here as an index into the sweep's variants, so both
      // must be numbered alike; the bounds test above skips the two extra keys for an index beyond
      // them.
      const SweepVariantPart& variant = sweep->variants[comparison.other];
      entry["first_line_ms"] = runFigureComparisonJson(variant.firstLineMs.comparison);
      entry["cpu_seconds"] = runFigureComparisonJson(variant.cpuSeconds.comparison);
    }
    document["comparisons"].push_back(std::move(entry));
  }
  if (sweep != nullptr) {
    // These three keys are written with a sweep and absent without one. The sweep pointer may be
    // null, so each use of it stays behind a test.
    document["machine"] = machineJson(sweep->machine);
    document["warnings"] = machineWarnings(sweep->machine);
    document["sweep"] = sweepJson(*sweep);
  }
  // A file name need not be UTF-8; JSON text must be.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

