// pollmeter-calibration: how often the sweep's verdicts err, and how much a
// minute of sweeping finds, on simulated sweeps of a model of this machine,
// laid out on one clock as the sweep runs them.
//
// A sweep's runs follow its schedule in one of four designs (a rotating
// turn, each round shuffled by the sweep's own planRuns, shuffled on one
// steady core, or duets of two runs at once on two cores), each run its
// seconds long and a start-up gap before the next. A run draws the
// machine's state for its whole length, a spread of its own, then its
// lines, each times the load at its moment: none, a slow drift, spells of
// every core busy, or another sweep of the same cadence beside it. Each
// run is summed up by its p50 and p99 as the sweep sums up a real one, and
// the variants' runs go through compareUnits (the duet's pairs through the
// sign test of their ratios). A variant with a true effect E has every
// line of every run E times as long.
//
// Prints markdown tables: for each design and load, false positives (the
// words `slower` and `faster`, and separately any word but `same` and
// `inconclusive`) with their Wilson 95 % intervals, the coverage of the
// true ratio by the p50 interval, the power at +5 and +10 %, `faster` said
// of a true +5 %, and the power per minute of sweeping; for a family, the same under Holm's step-down.
// Fixed seeds: the same arguments print the same tables.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/calibration_model.h"
#include "cli/command_line.h"
#include "model/comparison.h"
#include "model/sign_test.h"
#include "sweep/schedule.h"
#include "sweep/sweep.h"

namespace {

using calibration::Design;
using calibration::LoadKind;
using calibration::MachineState;
using calibration::RunModel;
using calibration::RunSimulator;
using calibration::Tally;
using calibration::TimedRun;

/// The 8-core Debian 12 machine idle, under Xvfb: free-running pollmeter's
/// runs' p50s sat in two states, 72 % of runs at 8.97 µs and 28 % at 11.4 µs.
/// Only the states' ratio and shares move a verdict, every figure being a
/// ratio. The spreads within a state and of lines within a run are the
/// 2-core idle model's; bench/run --calibration's fit of its A/A runs sets
/// states and spreads again (--states, --run-spread, --line-spread,
/// --hitch-rate, --hitch-factor).
RunModel thisMachineModel() {
  RunModel model;
  model.name = "eight-core";
  model.states = {{0.72, 0.00897}, {0.28, 0.0114}};
  model.runSpread = 0.02;
  model.lineSpread = 0.03;
  model.hitchRate = 0.01;
  model.hitchFactor = 450;
  model.hitchSpread = 0.4;
  return model;
}

/// Fitted to 36 A/A runs of build/pollmeter under Xvfb on the 2-core Debian
/// 12 machine while other builds kept it at a load average of 7: runs' p50s
/// in three groups, 2 650-2 800 ns (15 runs), 3 100-3 330 (5) and 3 620-4 160
/// (16); lines 8 % about them; 0-59 % of a run's lines (mean 27 %) hitches of
/// about 4 ms.
RunModel loadedModel() {
  RunModel model;
  model.name = "loaded";
  model.states = {{15, 0.00273}, {5, 0.00322}, {16, 0.00386}};
  model.runSpread = 0.015;
  model.lineSpread = 0.08;
  model.hitchRate = 0.27;
  model.hitchConcentration = 4;
  model.hitchFactor = 1400;
  model.hitchSpread = 0.4;
  return model;
}

/// The 2-core machine idle: most runs' p50s at about 9 100 ns, one or two in
/// ten at about 6 700, lines within a run a few per cent apart.
RunModel idleModel() {
  RunModel model;
  model.name = "idle";
  model.states = {{0.85, 0.0091}, {0.15, 0.0067}};
  model.runSpread = 0.02;
  model.lineSpread = 0.03;
  model.hitchRate = 0.01;
  model.hitchFactor = 450;
  model.hitchSpread = 0.4;
  return model;
}

/// How the simulated sweeps are made.
struct Options {
  std::size_t rounds = kDefaultRounds;  ///< of the cell being made, one of `roundsList`
  double seconds = kDefaultSeconds;     ///< of the cell being made, one of `secondsList`
  std::vector<std::size_t> roundsList{kDefaultRounds};
  std::vector<double> secondsList{kDefaultSeconds};
  std::size_t warmup = kDefaultWarmup;
  /// s from a run's end to the next one's start: measured, 36 runs of 6 s
  /// took 218.99 s (a run's seconds include its start-up).
  double gapSeconds = 0.08;
  /// The duet's second core is this many times slower than its first.
  double coreEffect = 1.03;
  std::size_t sweeps = 2000;
  std::vector<std::size_t> families{1, 5};
  std::vector<std::string> designs{"rotating", "shuffled", "pinned", "duet"};
  std::vector<std::string> loads{"none", "drift", "spells", "neighbour"};
  std::string model = "eight-core";
  std::vector<std::string> states;  ///< WEIGHT:NS overriding the model's
  std::optional<double> runSpread;
  std::optional<double> lineSpread;
  std::optional<double> hitchRate;
  std::optional<double> hitchFactor;
  std::uint64_t seed = 1;
};

/// The true effects whose power and coverage are tallied, after none.
constexpr double kEffects[] = {1.05, 1.10};

/// One comparison's outcome: the verdict at the family's Bonferroni level,
/// its p50 interval, and the smallest of Holm's levels α / m, ..., α / 1 at
/// which the verdict is `slower` or `faster` (1 when at none).
struct Judgement {
  Verdict verdict = Verdict::kNone;
  std::optional<RatioInterval> p50;
  double holmP = 1;
  bool slowerUnderHolm = false;  ///< the strong word at holmP was `slower`
};

bool strong(Verdict verdict) { return verdict == Verdict::kSlower || verdict == Verdict::kFaster; }

/// A word beyond `same` and `inconclusive`: anything that reads as a difference.
bool anyWord(Verdict verdict) {
  return verdict != Verdict::kSame && verdict != Verdict::kInconclusive && verdict != Verdict::kNone;
}

/// The p50 interval of one side against the other at `level`, by the design's method.
std::optional<RatioInterval> intervalAt(Design design, const std::vector<UnitFigures>& baseline,
                                        const std::vector<UnitFigures>& other, double level,
                                        const ComparisonSettings& settings) {
  if (design == Design::kDuet) return signTestInterval(calibration::pairLogRatios(baseline, other), level);
  if (design == Design::kDuetRanks)
    return calibration::signedRankInterval(calibration::pairLogRatios(baseline, other), level);
  std::vector<double> base;
  std::vector<double> mine;
  for (const UnitFigures& unit : baseline)
    if (unit.p50 > 0) base.push_back(unit.p50);
  for (const UnitFigures& unit : other)
    if (unit.p50 > 0) mine.push_back(unit.p50);
  return ratioInterval(base, mine, level, settings);
}

/// The verdict of `p50` at the settings' threshold; kNone without an interval.
Verdict verdictAt(const std::optional<RatioInterval>& p50, const ComparisonSettings& settings) {
  bool within = false;
  return p50 ? verdictOf(*p50, settings.thresholdPercent, within) : Verdict::kNone;
}

/// The smallest of Holm's levels α / m, ..., α / 1 at which `baseline`
/// against `other` reads `slower` or `faster`, into `judgement`; none when
/// at no level.
void findHolmLevel(Judgement& judgement, Design design, const std::vector<UnitFigures>& baseline,
                   const std::vector<UnitFigures>& other, const ComparisonSettings& settings) {
  const double alpha = 1 - settings.level;
  // From the strictest: the intervals nest, so the first strong verdict is at the smallest level.
  for (std::size_t divisor = settings.family; divisor >= 1; --divisor) {
    const double holmLevel = alpha / static_cast<double>(divisor);
    const Verdict verdict = verdictAt(intervalAt(design, baseline, other, 1 - holmLevel, settings), settings);
    if (!strong(verdict)) continue;
    judgement.holmP = holmLevel;
    judgement.slowerUnderHolm = verdict == Verdict::kSlower;
    return;
  }
}

/// `other` against `baseline` as the design's sweep compares them, with
/// Holm's level for a family.
Judgement judge(Design design, const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other,
                const ComparisonSettings& settings) {
  Judgement judgement;
  if (calibration::runsDuets(design)) {
    judgement.p50 = intervalAt(design, baseline, other, intervalLevel(settings), settings);
    judgement.verdict = verdictAt(judgement.p50, settings);
  } else {
    const UnitComparison comparison = compareUnits(baseline, other, settings);
    judgement.p50 = comparison.p50;
    judgement.verdict = comparison.verdict;
  }
  if (settings.family > 1) findHolmLevel(judgement, design, baseline, other, settings);
  return judgement;
}

/// Each other variant's two sides in one simulated sweep: its baseline runs
/// (the duet's partners of its own runs, otherwise all the baseline's) and
/// its runs, in round order.
struct Sides {
  std::vector<UnitFigures> baseline;
  std::vector<UnitFigures> other;
};

/// One simulated sweep of variants with true `effects` (the baseline's
/// first, 1) in `design` beside a fresh load of `loadKind`.
std::vector<Sides> simulateSweep(RunSimulator& simulator, Design design, const std::vector<double>& effects,
                                 LoadKind loadKind, const Options& options) {
  const std::size_t variants = effects.size();
  const std::uint64_t seed = simulator.random()() & kLargestSeed;
  const std::vector<TimedRun> runs = calibration::timeline(design, variants, options.warmup, options.rounds,
                                                           options.seconds, options.gapSeconds, seed);
  const auto load =
      calibration::drawLoad(loadKind, simulator.random(), calibration::timelineSeconds(runs, options.seconds),
                            options.seconds, options.gapSeconds);
  std::vector<Sides> sides(variants);
  std::vector<UnitFigures> baseline;
  for (const TimedRun& timed : runs) {
    const double core = timed.core == 1 ? options.coreEffect : 1;
    const UnitFigures unit = simulator.run(effects[timed.variant], timed.start, options.seconds, *load, core);
    if (timed.variant != 0)
      sides[timed.variant].other.push_back(unit);
    else if (calibration::runsDuets(design))
      sides[timed.partner].baseline.push_back(unit);
    else
      baseline.push_back(unit);
  }
  if (!calibration::runsDuets(design))
    for (std::size_t variant = 1; variant < variants; ++variant) sides[variant].baseline = baseline;
  sides.erase(sides.begin());
  return sides;
}

/// What one cell (a design, a load, a family size) gives over its sweeps.
struct CellResult {
  Design design = Design::kShuffled;
  LoadKind load = LoadKind::kNone;
  std::size_t family = 1;
  std::size_t rounds = 0;
  double seconds = 0;
  double minutes = 0;
  Tally strongError;  ///< per comparison for one, per sweep for a family
  Tally anyWordError;
  Tally holmError;   ///< a family only
  Tally covered[3];  ///< at 1.00 and at kEffects
  Tally power[2];    ///< `slower` at kEffects
  Tally wrongWay;    ///< `faster` at the smallest effect
  Tally holmPower[2];
  /// A family beside a true +10 %: some twin called `slower` or `faster`.
  Tally twinError;
  Tally holmTwinError;
};

bool covers(const Judgement& judgement, double effect) {
  return judgement.p50 && judgement.p50->lower <= effect && effect <= judgement.p50->upper;
}

/// The judgements of every other variant against the baseline in one sweep.
std::vector<Judgement> judgeSweep(Design design, const std::vector<Sides>& sides, const ComparisonSettings& settings) {
  std::vector<Judgement> judgements;
  std::transform(sides.begin(), sides.end(), std::back_inserter(judgements),
                 [&](const Sides& side) { return judge(design, side.baseline, side.other, settings); });
  return judgements;
}

/// Which of `judgements` Holm's step-down rejects at family error `alpha`.
std::vector<bool> holmOf(const std::vector<Judgement>& judgements, double alpha) {
  std::vector<double> ps;
  std::transform(judgements.begin(), judgements.end(), std::back_inserter(ps),
                 [](const Judgement& judgement) { return judgement.holmP; });
  return calibration::holmRejects(ps, alpha);
}

bool anyOf(std::vector<bool>::const_iterator begin, std::vector<bool>::const_iterator end) {
  return std::find(begin, end, true) != end;
}

/// Tallies an A/A sweep's judgements: each comparison for two variants, the
/// sweep as one for a family.
void tallyTwins(CellResult& result, const std::vector<Judgement>& judgements, double alpha) {
  for (const Judgement& judgement : judgements) {
    result.covered[0].add(covers(judgement, 1.0));
    if (result.family > 1) continue;
    result.strongError.add(strong(judgement.verdict));
    result.anyWordError.add(anyWord(judgement.verdict));
  }
  if (result.family == 1) return;
  result.strongError.add(std::any_of(judgements.begin(), judgements.end(),
                                     [](const Judgement& judgement) { return strong(judgement.verdict); }));
  result.anyWordError.add(std::any_of(judgements.begin(), judgements.end(),
                                      [](const Judgement& judgement) { return anyWord(judgement.verdict); }));
  const std::vector<bool> rejected = holmOf(judgements, alpha);
  result.holmError.add(anyOf(rejected.begin(), rejected.end()));
}

/// Tallies a sweep whose first other variant has the effect kEffects[index]
/// and the rest are the baseline's twins.
void tallyEffect(CellResult& result, std::size_t index, const std::vector<Judgement>& judgements, double alpha) {
  result.covered[index + 1].add(covers(judgements[0], kEffects[index]));
  result.power[index].add(judgements[0].verdict == Verdict::kSlower);
  if (index == 0) result.wrongWay.add(judgements[0].verdict == Verdict::kFaster);
  if (result.family == 1) return;
  const std::vector<bool> rejected = holmOf(judgements, alpha);
  result.holmPower[index].add(rejected[0] && judgements[0].slowerUnderHolm);
  if (index + 1 != std::size(kEffects)) return;
  // Beside the largest effect: did a twin err?
  result.twinError.add(std::any_of(judgements.begin() + 1, judgements.end(),
                                   [](const Judgement& judgement) { return strong(judgement.verdict); }));
  result.holmTwinError.add(anyOf(rejected.begin() + 1, rejected.end()));
}

/// The minutes one sweep of the cell takes, to its last run's end and the gap after it.
double sweepMinutes(Design design, std::size_t variants, const Options& options) {
  const auto runs =
      calibration::timeline(design, variants, options.warmup, options.rounds, options.seconds, options.gapSeconds, 1);
  return (calibration::timelineSeconds(runs, options.seconds) + options.gapSeconds) / 60;
}

CellResult simulateCell(const RunModel& model, Design design, LoadKind load, std::size_t family, const Options& options,
                        std::uint64_t seed) {
  ComparisonSettings settings;
  settings.family = family;
  const double alpha = 1 - settings.level;
  const std::size_t variants = family + 1;
  RunSimulator simulator(design == Design::kPinned ? calibration::pinnedModel(model) : model, seed);
  CellResult result;
  result.design = design;
  result.load = load;
  result.family = family;
  result.rounds = options.rounds;
  result.seconds = options.seconds;
  result.minutes = sweepMinutes(design, variants, options);
  for (std::size_t sweep = 0; sweep < options.sweeps; ++sweep) {
    const auto twins = simulateSweep(simulator, design, std::vector<double>(variants, 1.0), load, options);
    tallyTwins(result, judgeSweep(design, twins, settings), alpha);
    for (std::size_t index = 0; index < std::size(kEffects); ++index) {
      std::vector<double> effects(variants, 1.0);
      effects[1] = kEffects[index];
      const auto sides = simulateSweep(simulator, design, effects, load, options);
      tallyEffect(result, index, judgeSweep(design, sides, settings), alpha);
    }
  }
  return result;
}

std::string percent(double rate) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.1f", 100 * rate);
  return text;
}

std::string withInterval(const Tally& tally) {
  const auto [lower, upper] = tally.wilson();
  return percent(tally.rate()) + " (" + percent(lower) + "–" + percent(upper) + ")";
}

void printTable(const std::vector<CellResult>& results, std::size_t family) {
  if (family == 1)
    std::printf(
        "\nTwo variants (each interval at 95 %%):\n\n"
        "| design | load | rounds | s | min/sweep | slower/faster, %% (95 %% CI) | any other word, %% (95 %% CI) "
        "| coverage at 1.00, %% | at 1.05, %% | at 1.10, %% | power at +5 %%, %% | at +10 %%, %% "
        "| `faster` at +5 %%, %% | power per minute at +5 / +10 %%, %% |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  else
    std::printf(
        "\nA baseline and %zu variants (Bonferroni: each interval at %.0f %%; Holm's step-down "
        "beside it; the power of the variant with the effect, the others its twins):\n\n"
        "| design | load | rounds | s | min/sweep | family-wise slower/faster, %% (95 %% CI) | any other word, %% (95 "
        "%% CI) "
        "| coverage at 1.00, %% | at 1.05, %% | at 1.10, %% | power at +5 %%, %% | at +10 %%, %% "
        "| `faster` at +5 %%, %% | power per minute at +5 / +10 %%, %% | twins erring beside +10 %%, %% | Holm: family-wise error, %% "
        "| Holm: twins erring beside +10 %%, %% | Holm: power at +5 %%, %% | at +10 %%, %% |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
        family, 100 - 5.0 / static_cast<double>(family));
  for (const CellResult& result : results) {
    if (result.family != family) continue;
    std::printf("| %s | %s | %zu | %g | %.2f | %s | %s | %s | %s | %s | %s | %s | %s | %s / %s |",
                calibration::designName(result.design), calibration::loadName(result.load), result.rounds,
                result.seconds, result.minutes, withInterval(result.strongError).c_str(),
                withInterval(result.anyWordError).c_str(), withInterval(result.covered[0]).c_str(),
                withInterval(result.covered[1]).c_str(), withInterval(result.covered[2]).c_str(),
                withInterval(result.power[0]).c_str(), withInterval(result.power[1]).c_str(),
                withInterval(result.wrongWay).c_str(), percent(result.power[0].rate() / result.minutes).c_str(),
                percent(result.power[1].rate() / result.minutes).c_str());
    if (family > 1)
      std::printf(" %s | %s | %s | %s | %s |", withInterval(result.twinError).c_str(),
                  withInterval(result.holmError).c_str(), withInterval(result.holmTwinError).c_str(),
                  withInterval(result.holmPower[0]).c_str(), withInterval(result.holmPower[1]).c_str());
    std::printf("\n");
  }
}

/// `values` as "a, b or c".
template <typename Value>
std::string listed(const std::vector<Value>& values) {
  std::string text;
  for (std::size_t index = 0; index < values.size(); ++index) {
    char number[32];
    (void)std::snprintf(number, sizeof number, "%g", static_cast<double>(values[index]));
    text += (index == 0 ? "" : index + 1 == values.size() ? " or " : ", ") + std::string(number);
  }
  return text;
}

void printModel(const RunModel& model, const Options& options) {
  std::printf("Model %s: run states", model.name.c_str());
  for (const MachineState& state : model.states) std::printf(" %.0f ns (weight %g)", state.p50Ms * 1e6, state.weight);
  std::printf(
      "; within a state runs spread %.1f %%, lines %.1f %% (sd of the log); hitches %.1f %% of lines, "
      "median %gx; %g lines/s less %g for start-up. Sweeps of %s rounds of %s s (%zu warm-up), "
      "%.2f s from a run's end to the next start; the duet's second core x%g; pinned: one state, "
      "half the spreads. Loads: drift ±5 %% over 5-20 min; spells of every core busy (x1.3) and "
      "idle, 1-8 s each; a neighbour sweep of the same cadence in a rotating turn, x1.3 while its "
      "variant runs. %zu simulated sweeps per cell and effect.\n",
      100 * model.runSpread, 100 * model.lineSpread, 100 * model.hitchRate, model.hitchFactor, model.linesPerSecond,
      model.startUpLines, listed(options.roundsList).c_str(), listed(options.secondsList).c_str(), options.warmup,
      options.gapSeconds, options.coreEffect, options.sweeps);
}

/// Design and load of a name (the options' checks admit only these).
Design designOf(const std::string& name) {
  constexpr std::array designs{Design::kRotating, Design::kShuffled, Design::kPinned, Design::kDuet,
                               Design::kDuetRanks};
  const auto* found = std::find_if(designs.begin(), designs.end(),
                                   [&](Design design) { return name == calibration::designName(design); });
  return found != designs.end() ? *found : Design::kShuffled;
}

LoadKind loadOf(const std::string& name) {
  constexpr std::array loads{LoadKind::kNone, LoadKind::kDrift, LoadKind::kSpells, LoadKind::kNeighbour};
  const auto* found = std::find_if(loads.begin(), loads.end(),
                                   [&](LoadKind load) { return name == calibration::loadName(load); });
  return found != loads.end() ? *found : LoadKind::kNone;
}

/// The model the options name, with their overrides; none with a message
/// in `error` when a state does not read as WEIGHT:NS of positive numbers.
std::optional<RunModel> chosenModel(const Options& options, std::string& error) {
  RunModel model = options.model == "idle"     ? idleModel()
                   : options.model == "loaded" ? loadedModel()
                                               : thisMachineModel();
  if (!options.states.empty()) {
    model.states.clear();
    for (const std::string& text : options.states) {
      char* end = nullptr;
      const double weight = std::strtod(text.c_str(), &end);
      const bool colon = *end == ':';
      const double nanoseconds = colon ? std::strtod(end + 1, &end) : 0;
      if (!colon || *end != '\0' || !(weight > 0) || !(nanoseconds > 0)) {
        error = "--states: " + text + " is not WEIGHT:NS of two positive numbers";
        return std::nullopt;
      }
      model.states.push_back({weight, nanoseconds * 1e-6});
    }
    model.name += ", refitted";
  }
  if (options.runSpread) model.runSpread = *options.runSpread;
  if (options.lineSpread) model.lineSpread = *options.lineSpread;
  if (options.hitchRate) model.hitchRate = *options.hitchRate;
  if (options.hitchFactor) model.hitchFactor = *options.hitchFactor;
  return model;
}

int run(const Options& options) {
  std::string error;
  const std::optional<RunModel> model = chosenModel(options, error);
  if (!model) {
    (void)std::fprintf(stderr, "pollmeter-calibration: %s\n", error.c_str());
    return 2;
  }
  printModel(*model, options);
  std::vector<CellResult> results;
  std::uint64_t seed = options.seed;
  Options cell = options;
  for (const std::size_t family : options.families)
    for (const std::string& design : options.designs)
      for (const std::string& load : options.loads)
        for (const std::size_t rounds : options.roundsList)
          for (const double seconds : options.secondsList) {
            cell.rounds = rounds;
            cell.seconds = seconds;
            // A seed per cell: each cell's figures stand alone whichever others are made.
            results.push_back(simulateCell(*model, designOf(design), loadOf(load), family, cell, seed++));
          }
  for (const std::size_t family : options.families) printTable(results, family);
  return 0;
}

int parseAndRun(int argc, char** argv) {
  Options options;
  CLI::App app(
      "Simulates sweeps of a model of this machine's runs on the sweep's own schedule, beside\n"
      "loads that change over time, and prints, as markdown, how often the verdicts err and\n"
      "find true effects in each design.",
      "pollmeter-calibration");
  app.add_option("--rounds", options.roundsList,
                 "Rounds per sweep, a list (default " + std::to_string(kDefaultRounds) + ").")
      ->type_name("N...")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
  app.add_option("--seconds", options.secondsList, "Seconds per run, a list.")
      ->type_name("S...")
      ->check(CLI::Range(0.5, 3600.0));
  app.add_option("--warmup", options.warmup, "Warm-up rounds, on the clock but in no figure.")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{100}));
  app.add_option("--gap", options.gapSeconds, "Seconds from a run's end to the next one's start.")
      ->type_name("S")
      ->check(CLI::Range(0.0, 60.0));
  app.add_option("--core-effect", options.coreEffect, "The duet's second core's slowness, a factor.")
      ->type_name("X")
      ->check(CLI::Range(0.5, 2.0));
  app.add_option("--sweeps", options.sweeps, "Simulated sweeps per cell and true effect.")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}));
  app.add_option("--family", options.families, "Variants beside the baseline, a list (default 1 5).")
      ->type_name("N...")
      ->check(CLI::Range(std::size_t{1}, std::size_t{20}));
  app.add_option("--designs", options.designs,
                 "Of rotating, shuffled, pinned, duet, duet-ranks (default all but duet-ranks).")
      ->type_name("NAME...")
      ->check(CLI::IsMember({"rotating", "shuffled", "pinned", "duet", "duet-ranks"}));
  app.add_option("--loads", options.loads, "Of none, drift, spells, neighbour (default all).")
      ->type_name("NAME...")
      ->check(CLI::IsMember({"none", "drift", "spells", "neighbour"}));
  app.add_option("--model", options.model,
                 "eight-core (the 8-core machine idle, the default), or the 2-core\n"
                 "machine's idle or loaded.")
      ->check(CLI::IsMember({"eight-core", "idle", "loaded"}));
  app.add_option("--states", options.states, "The run states instead of the model's, WEIGHT:NS each.")
      ->type_name("W:NS...");
  app.add_option("--run-spread", options.runSpread, "sd of the log of a run's level within its state.")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--line-spread", options.lineSpread, "sd of the log of a line about its run's level.")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--hitch-rate", options.hitchRate, "The share of lines that are hitches.")
      ->check(CLI::Range(0.0, 0.99));
  app.add_option("--hitch-factor", options.hitchFactor, "The median hitch, as a multiple of its run's level.")
      ->check(CLI::Range(1.0, 1e6));
  app.add_option("--seed", options.seed, "The first seed.");
  if (const std::optional<int> status = parseCommandLine(app, argc, argv, 2)) return *status;
  return run(options);
}

}  // namespace

int main(int argc, char** argv) {
  return runReportingFailure("pollmeter-calibration", 1, [&] { return parseAndRun(argc, argv); });
}
