// pollmeter-calibration: how often the sweep's verdicts err, and how much a
// minute of sweeping finds, on simulated sweeps of a model of this machine.
//
// A simulated run draws the machine's state for its whole length (the
// states last a run: a run's p50 sits at one of a few levels), a little
// spread of its own around that state's level, then its lines: lognormal
// noise of a few per cent about the run's level and rare hitches far above
// it. Each run is summed up by the p50 and p99 of its lines, as the sweep
// sums up a real run, and the runs of each variant go through compareUnits
// as the sweep's would. A variant with a true effect E has every line of
// every run E times as long.
//
// Prints markdown tables: false positives with their 95 % Wilson interval,
// the coverage of the p50 interval, the power (the rate of the right
// "slower" verdict) and the power per minute of sweeping, for each setting
// of rounds and seconds, both interval methods, two variants and a family
// of five against one baseline. Fixed seeds: the same arguments print the
// same tables.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "model/comparison.h"

namespace {

/// One state of the machine that holds for a whole run.
struct MachineState {
  double weight;  ///< the share of runs in this state, > 0 (the weights need not sum to 1)
  double p50Ms;   ///< the typical p50 of a run in it, ms
};

/// The model of runs of the free-running probe's empty drain.
struct RunModel {
  std::string name;
  std::vector<MachineState> states;
  double runSpread = 0;        ///< sd of the log of a run's level about its state's, within a state
  double lineSpread = 0;       ///< sd of the log of a line about its run's level
  /// The mean share of a run's lines that are hitches (the probe lost its
  /// core), in [0, 1). Each run has a share of its own, Beta-distributed
  /// about this mean with `hitchConcentration` (a + b); 0: every run the mean.
  double hitchRate = 0;
  double hitchConcentration = 0;
  double hitchFactor = 1;      ///< the median hitch, as a multiple of the run's level; > 1
  double hitchSpread = 0;      ///< sd of the log of a hitch's factor
  double linesPerSecond = 4;   ///< one line per 250 ms period
  /// Lines a run does not have for its start-up, which its seconds include:
  /// a run of 6 s gave 23 lines, 22 of them empty drains.
  double startUpLines = 1;
};

/// Fitted to 36 A/A runs of build/pollmeter under Xvfb on the benchmarks'
/// 2-core Debian 12 machine while other builds kept it at a load average of
/// 7 (pollmeter-sweep, the environment and a twin of it, 18 rounds of 6 s;
/// the saved captures read by bench/run's calibration fit). The runs' p50s of
/// their unhitched lines sat in three groups, 2 650-2 800 ns (15 runs), 3
/// 100-3 330 (5) and 3 620-4 160 (16); their lines spread 8 % about them (sd of
/// the log, from the MAD); 0-59 % of a run's lines (mean 27 %, sd 19 %) were
/// hitches, nearly all a scheduler tick of about 4 ms.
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

/// The idle machine, from an earlier look at free-running pollmeter under
/// Xvfb with the sweep on one core and the X server on the other: most runs'
/// p50s at about 9 100 ns, one or two in ten at about 6 700, lines within a
/// run a few per cent apart. The hitches are assumed: 1 % of lines, a
/// scheduler tick.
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

/// The figure a nearest-rank quantile q in (0, 1] of `sorted` (ascending,
/// not empty) gives, as the summary takes it.
double nearestRank(const std::vector<double>& sorted, double q) {
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

/// Runs drawn from a RunModel with a generator of their own.
class RunSimulator {
 public:
  RunSimulator(const RunModel& model, std::uint64_t seed)
      : model_(model), random_(seed), state_(stateWeights(model)), unit_(0, 1) {}

  /// One run of `seconds` s whose lines are all `effect` times as long as
  /// the model's.
  UnitFigures run(double effect, double seconds) {
    const double level = effect * model_.states[state_(random_)].p50Ms *
                         std::exp(model_.runSpread * unit_(random_));
    const double count = std::max(1.0, std::floor(seconds * model_.linesPerSecond - model_.startUpLines));
    const double hitchRate = runHitchRate();
    std::vector<double> lines(static_cast<std::size_t>(count));
    std::generate(lines.begin(), lines.end(), [&] { return level * lineFactor(hitchRate); });
    std::sort(lines.begin(), lines.end());
    return {nearestRank(lines, 0.50), nearestRank(lines, 0.99)};
  }

 private:
  static std::discrete_distribution<std::size_t> stateWeights(const RunModel& model) {
    std::vector<double> weights(model.states.size());
    std::transform(model.states.begin(), model.states.end(), weights.begin(),
                   [](const MachineState& state) { return state.weight; });
    return {weights.begin(), weights.end()};
  }

  /// The share of one run's lines that are hitches, in [0, 1].
  double runHitchRate() {
    const double mean = model_.hitchRate;
    if (model_.hitchConcentration <= 0 || mean <= 0) return mean;
    // Beta(a, b) as X / (X + Y) of X ~ Gamma(a), Y ~ Gamma(b).
    const double x = std::gamma_distribution<double>(mean * model_.hitchConcentration)(random_);
    const double y = std::gamma_distribution<double>((1 - mean) * model_.hitchConcentration)(random_);
    return x / (x + y);
  }

  /// A line's length as a multiple of its run's level, in a run whose
  /// lines are hitches at `hitchRate`.
  double lineFactor(double hitchRate) {
    const double noise = std::exp(model_.lineSpread * unit_(random_));
    if (std::uniform_real_distribution<double>(0, 1)(random_) >= hitchRate) return noise;
    return noise * model_.hitchFactor * std::exp(model_.hitchSpread * unit_(random_));
  }

  RunModel model_;
  std::mt19937_64 random_;
  std::discrete_distribution<std::size_t> state_;
  std::normal_distribution<double> unit_;
};

/// How a sweep is made: rounds of one run of each variant.
struct SweepShape {
  std::size_t rounds;
  double seconds;  ///< of each run
};

/// Minutes a sweep of `variants` variants takes when each run costs
/// `overheadSeconds` on top of its own seconds.
double sweepMinutes(const SweepShape& shape, std::size_t variants, double overheadSeconds) {
  return static_cast<double>(shape.rounds * variants) * (shape.seconds + overheadSeconds) / 60;
}

/// Each variant's runs of one simulated sweep, the baseline's first; the
/// variants' effects are `effects`, the baseline's being effects[0].
std::vector<std::vector<UnitFigures>> simulateSweep(RunSimulator& simulator, const SweepShape& shape,
                                                    const std::vector<double>& effects) {
  std::vector<std::vector<UnitFigures>> units(effects.size());
  for (std::size_t round = 0; round < shape.rounds; ++round)
    for (std::size_t variant = 0; variant < effects.size(); ++variant)
      units[variant].push_back(simulator.run(effects[variant], shape.seconds));
  return units;
}

/// A count of events among trials, with its Wilson 95 % interval.
struct Tally {
  std::size_t hits = 0;
  std::size_t trials = 0;

  void add(bool hit) {
    hits += hit ? 1 : 0;
    ++trials;
  }
  double rate() const { return trials == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(trials); }
  /// [lower, upper] of the Wilson score interval at 95 %.
  std::pair<double, double> wilson() const {
    constexpr double z = 1.959963984540054;
    const double n = static_cast<double>(trials);
    const double p = rate();
    const double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
    const double half = z / (1 + z * z / n) * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n));
    return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
  }
};

/// What one true effect gives over many sweeps.
struct EffectTallies {
  Tally slower;
  Tally faster;
  Tally covered;   ///< the p50 interval holds the true ratio
  Tally interval;  ///< there was an interval at all
};

/// The tallies of a setting: per true effect, and the family's any-error
/// count when every variant is the baseline's twin.
struct SettingResult {
  SweepShape shape;
  double minutes = 0;
  std::vector<EffectTallies> byEffect;  ///< as the effects listed
  Tally familyError;                    ///< some verdict slower or faster in an A/A sweep
};

void tally(EffectTallies& tallies, const UnitComparison& comparison, double effect) {
  tallies.slower.add(comparison.verdict == Verdict::kSlower);
  tallies.faster.add(comparison.verdict == Verdict::kFaster);
  tallies.interval.add(comparison.p50.has_value());
  tallies.covered.add(comparison.p50 && comparison.p50->lower <= effect && effect <= comparison.p50->upper);
}

/// The effects whose power and coverage are tallied; the first is none.
const std::vector<double> kEffects{1.00, 1.05, 1.10, 1.20};

/// Two variants: one sweep per effect per trial, the other variant slower by it.
SettingResult twoVariants(const RunModel& model, const SweepShape& shape, ComparisonSettings settings,
                    std::size_t sweeps, double overheadSeconds, std::uint64_t seed) {
  settings.family = 1;
  SettingResult result{shape, sweepMinutes(shape, 2, overheadSeconds), std::vector<EffectTallies>(kEffects.size()),
                       {}};
  RunSimulator simulator(model, seed);
  for (std::size_t sweep = 0; sweep < sweeps; ++sweep)
    for (std::size_t index = 0; index < kEffects.size(); ++index) {
      const auto units = simulateSweep(simulator, shape, {1.0, kEffects[index]});
      tally(result.byEffect[index], compareUnits(units[0], units[1], settings), kEffects[index]);
    }
  result.familyError = result.byEffect[0].slower;
  result.familyError.hits += result.byEffect[0].faster.hits;
  return result;
}

/// A baseline and five variants, one sweep of twins and one of every effect
/// (and twins for the rest) per trial.
SettingResult familyOfFive(const RunModel& model, const SweepShape& shape, ComparisonSettings settings,
                       std::size_t sweeps, double overheadSeconds, std::uint64_t seed) {
  constexpr std::size_t kVariants = 5;
  settings.family = kVariants;
  SettingResult result{shape, sweepMinutes(shape, kVariants + 1, overheadSeconds),
                       std::vector<EffectTallies>(kEffects.size()), {}};
  RunSimulator simulator(model, seed);
  std::vector<double> mixed(kVariants + 1, 1.0);
  std::copy(kEffects.begin() + 1, kEffects.end(), mixed.begin() + 1);
  for (std::size_t sweep = 0; sweep < sweeps; ++sweep) {
    const auto twins = simulateSweep(simulator, shape, std::vector<double>(kVariants + 1, 1.0));
    bool erred = false;
    for (std::size_t variant = 1; variant <= kVariants; ++variant) {
      const UnitComparison comparison = compareUnits(twins[0], twins[variant], settings);
      erred = erred || comparison.verdict == Verdict::kSlower || comparison.verdict == Verdict::kFaster;
      // The coverage of no effect from every twin's interval.
      tally(result.byEffect[0], comparison, 1.0);
    }
    result.familyError.add(erred);
    const auto units = simulateSweep(simulator, shape, mixed);
    for (std::size_t index = 1; index < kEffects.size(); ++index)
      tally(result.byEffect[index], compareUnits(units[0], units[index], settings), kEffects[index]);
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

std::string joined(const std::vector<EffectTallies>& tallies, std::size_t from,
                   double (*figure)(const EffectTallies&, double), double minutes) {
  std::string text;
  for (std::size_t index = from; index < tallies.size(); ++index)
    text += (index == from ? "" : " / ") + percent(figure(tallies[index], minutes));
  return text;
}

double coverage(const EffectTallies& tallies, double) { return tallies.covered.rate(); }
double power(const EffectTallies& tallies, double) { return tallies.slower.rate(); }
double powerPerMinute(const EffectTallies& tallies, double minutes) { return tallies.slower.rate() / minutes; }

void printTable(const char* caption, const std::vector<SettingResult>& results, const char* errorHead) {
  std::printf("\n%s\n\n", caption);
  std::printf("| rounds | s | min/sweep | %s, %% (95 %% CI) | coverage at 1.00 / 1.05 / 1.10 / 1.20, %% "
              "| power at +5 / +10 / +20 %%, %% | power per minute, %% |\n",
              errorHead);
  std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const SettingResult& result : results) {
    if (result.byEffect[0].interval.hits == 0) {
      std::printf("| %zu | %g | %.1f | no interval: too few runs | | | |\n", result.shape.rounds,
                  result.shape.seconds, result.minutes);
      continue;
    }
    std::printf("| %zu | %g | %.1f | %s | %s | %s | %s |\n", result.shape.rounds, result.shape.seconds,
                result.minutes, withInterval(result.familyError).c_str(),
                joined(result.byEffect, 0, coverage, result.minutes).c_str(),
                joined(result.byEffect, 1, power, result.minutes).c_str(),
                joined(result.byEffect, 1, powerPerMinute, result.minutes).c_str());
  }
}

void printModel(const RunModel& model, double overheadSeconds, std::size_t sweeps, std::size_t bootstrapSweeps) {
  std::printf("Model %s: run states", model.name.c_str());
  for (const MachineState& state : model.states)
    std::printf(" %.0f ns (weight %g)", state.p50Ms * 1e6, state.weight);
  std::printf("; within a state, runs spread %.1f %%, lines %.1f %% (sd of the log); hitches %.1f %% of "
              "lines (a run's share Beta-distributed, a + b = %g), median %gx (log sd %.2f); %g lines/s "
              "less %g for start-up; %.2f s per run on top of its seconds. %zu simulated sweeps per "
              "cell (%zu for the bootstrap).\n",
              100 * model.runSpread, 100 * model.lineSpread, 100 * model.hitchRate, model.hitchConcentration,
              model.hitchFactor, model.hitchSpread, model.linesPerSecond, model.startUpLines, overheadSeconds,
              sweeps, bootstrapSweeps);
}

struct Options {
  std::vector<std::size_t> rounds{4, 6, 8, 10, 12};
  std::vector<double> seconds{2, 3, 5, 10};
  std::size_t sweeps = 2000;
  /// The bootstrap's cells have fewer: each of its intervals takes thousands
  /// of resamples.
  std::size_t bootstrapSweeps = 400;
  /// Measured: the sweep of the loaded model's runs took 218.99 s for 36 runs
  /// of 6 s (a run's seconds include its start-up).
  double overheadSeconds = 0.08;
  std::string model = "loaded";
  std::uint64_t seed = 1;
  bool bootstrap = true;
};

int run(const Options& options, const RunModel& model) {
  printModel(model, options.overheadSeconds, options.sweeps, options.bootstrapSweeps);
  const std::pair<IntervalMethod, const char*> methods[] = {
      {IntervalMethod::kRanks, "ranks (Hodges-Lehmann, Moses interval)"},
      {IntervalMethod::kBootstrap, "percentile bootstrap of the ratio of medians"}};
  for (const auto& [method, name] : methods) {
    if (method == IntervalMethod::kBootstrap && !options.bootstrap) continue;
    ComparisonSettings settings;
    settings.method = method;
    const std::size_t sweeps = method == IntervalMethod::kBootstrap ? options.bootstrapSweeps : options.sweeps;
    std::vector<SettingResult> twos;
    std::vector<SettingResult> fives;
    std::uint64_t seed = options.seed;
    for (const std::size_t rounds : options.rounds)
      for (const double seconds : options.seconds) {
        const SweepShape shape{rounds, seconds};
        // A seed per cell, the same for both methods: they judge the same sweeps.
        twos.push_back(twoVariants(model, shape, settings, sweeps, options.overheadSeconds, seed));
        fives.push_back(familyOfFive(model, shape, settings, sweeps, options.overheadSeconds, seed + 1));
        seed += 2;
      }
    const std::string two = std::string("Two variants, ") + name + ":";
    const std::string five = std::string("A baseline and 5 variants (family of 5: each interval at 99 %), ") +
                             name + "; power of the variant with the effect, the others its twins:";
    printTable(two.c_str(), twos, "false positives");
    printTable(five.c_str(), fives, "family-wise false positives");
  }
  return 0;
}


int parseAndRun(int argc, char** argv) {
  Options options;
  CLI::App app(
      "Simulates sweeps of a model of this machine's runs and prints, as markdown,\n"
      "how often the verdicts err and find true effects.",
      "pollmeter-calibration");
  app.add_option("--rounds", options.rounds, "Rounds per sweep, a list.")->type_name("N...")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
  app.add_option("--seconds", options.seconds, "Seconds per run, a list.")->type_name("S...")
      ->check(CLI::Range(0.25, 3600.0));
  app.add_option("--sweeps", options.sweeps, "Simulated sweeps per table cell.")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}));
  app.add_option("--bootstrap-sweeps", options.bootstrapSweeps, "Simulated sweeps per cell of the bootstrap.")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}));
  app.add_option("--overhead", options.overheadSeconds,
                 "Seconds each run costs beyond its own (start-up, end).")->check(CLI::NonNegativeNumber);
  app.add_option("--seed", options.seed, "The first seed.");
  app.add_option("--model", options.model,
                 "loaded (fitted to runs on a busy machine, the default) or idle.")
      ->check(CLI::IsMember({"loaded", "idle"}));
  app.add_flag("!--no-bootstrap", options.bootstrap, "Leave out the bootstrap's tables (the slow ones).");
  if (const std::optional<int> status = parseCommandLine(app, argc, argv, 2)) return *status;
  return run(options, options.model == "idle" ? idleModel() : loadedModel());
}

}  // namespace

int main(int argc, char** argv) {
  return runReportingFailure("pollmeter-calibration", 1, [&] { return parseAndRun(argc, argv); });
}
