// The pieces of pollmeter-calibration's simulated sweeps: a machine whose
// runs sit in one of a few states, loads that change along one clock, the
// sweep's schedule of runs on that clock in each design, the duet's pairs
// and their sign-test interval, Holm's step-down, and the Wilson interval
// of a count.
//
// Times are seconds on the sweep's clock, from its first run's start;
// drain figures are ms, as the summary's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "model/comparison.h"

namespace calibration {

/// A count of events among trials, with its Wilson 95 % interval.
struct Tally {
  std::size_t hits = 0;
  std::size_t trials = 0;

  void add(bool hit);
  /// hits / trials, 0 without trials.
  double rate() const;
  /// [lower, upper] of the Wilson score interval at 95 %, within [0, 1];
  /// [0, 1] without trials.
  std::pair<double, double> wilson() const;
};

/// One state of the machine that holds for a whole run.
struct MachineState {
  double weight;  ///< the share of runs in this state, > 0 (the weights need not sum to 1)
  double p50Ms;   ///< the typical p50 of a run in it, ms
};

/// The model of runs of the free-running probe's empty drain on one machine.
struct RunModel {
  std::string name;
  std::vector<MachineState> states;
  double runSpread = 0;   ///< sd of the log of a run's level about its state's
  double lineSpread = 0;  ///< sd of the log of a line about its run's level
  /// The mean share of a run's lines that are hitches (the probe lost its
  /// core), in [0, 1). Each run has a share of its own, Beta-distributed
  /// about this mean with `hitchConcentration` (a + b); 0: every run the mean.
  double hitchRate = 0;
  double hitchConcentration = 0;
  double hitchFactor = 1;     ///< the median hitch, as a multiple of the run's level; >= 1
  double hitchSpread = 0;     ///< sd of the log of a hitch's factor
  double linesPerSecond = 4;  ///< one line per 250 ms period
  /// Lines a run does not have for its start-up, which its seconds include.
  double startUpLines = 1;
};

/// The runs of one steady core: `model` with its states folded into the
/// most common one and its spreads of runs and lines halved.
RunModel pinnedModel(const RunModel& model);

/// A load on the machine along the sweep's clock: every line drawn at a
/// time is that many times as long.
class Load {
 public:
  virtual ~Load() = default;
  /// The factor at `seconds` (>= 0), >= 1; calls need not come in order.
  virtual double factor(double seconds) const = 0;
};

/// No load: 1 throughout.
class NoLoad final : public Load {
 public:
  double factor(double) const override { return 1; }
};

/// A slow drift: exp(amplitude × (1 + sin(2π t / period + phase))), from 1
/// to e^(2 amplitude).
class DriftLoad final : public Load {
 public:
  DriftLoad(double amplitude, double periodSeconds, double phase);
  double factor(double seconds) const override;

 private:
  double amplitude_;
  double periodSeconds_;
  double phase_;
};

/// Every core busy in spells: off and on in turn, each spell's length drawn
/// uniformly from [shortest, longest] s; `busyFactor` while on.
class SpellLoad final : public Load {
 public:
  /// Spells that cover [0, horizon] s, the first on when `startsOn`.
  SpellLoad(std::mt19937_64& random, double horizonSeconds, double shortest, double longest, double busyFactor,
            bool startsOn);
  double factor(double seconds) const override;
  /// The times each spell after the first begins, ascending.
  const std::vector<double>& switches() const { return switches_; }

 private:
  std::vector<double> switches_;
  bool startsOn_;
  double busyFactor_;
};

/// Another sweep beside this one: two variants in a fixed turn (its
/// baseline, its variant; then the other way round, round after round),
/// each run `runSeconds` and `gapSeconds` to the next, its first run
/// starting at `offsetSeconds` (may be negative: it began earlier). The
/// machine is `busyFactor` times slower while its variant runs.
class NeighbourLoad final : public Load {
 public:
  NeighbourLoad(double runSeconds, double gapSeconds, double offsetSeconds, double busyFactor);
  double factor(double seconds) const override;

 private:
  double runSeconds_;
  double gapSeconds_;
  double offsetSeconds_;
  double busyFactor_;
};

/// The loads a simulated sweep may run beside.
enum class LoadKind { kNone, kDrift, kSpells, kNeighbour };

const char* loadName(LoadKind kind);

/// A fresh load of `kind` for one sweep lasting up to `horizonSeconds`,
/// drawn from `random` (the drift's phase, the spells, the neighbour's
/// offset); the neighbour's runs have the sweep's `runSeconds` and
/// `gapSeconds`, the same cadence.
std::unique_ptr<Load> drawLoad(LoadKind kind, std::mt19937_64& random, double horizonSeconds, double runSeconds,
                               double gapSeconds);

/// How a sweep orders and places its runs.
enum class Design {
  kRotating,  ///< rounds in a turn that rotates: AB BA AB ...
  kShuffled,  ///< each round's order drawn by the sweep's own planRuns
  kPinned,    ///< shuffled, on one steady core
  kDuet,      ///< the baseline and one variant at once on two cores, swapped every other duet
  /// As kDuet, its pairs compared by Wilcoxon's signed-rank interval
  /// instead of the sign test's: what the sweep could use instead.
  kDuetRanks,
};

const char* designName(Design design);

/// True for the designs that run duets.
bool runsDuets(Design design);

/// One run on the sweep's clock.
struct TimedRun {
  std::size_t round = 0;    ///< counted rounds from 0; warm-up runs are not listed
  std::size_t variant = 0;  ///< 0 the baseline
  double start = 0;         ///< s
  std::size_t core = 0;     ///< the duet's core, 0 or 1; 0 otherwise
  /// The duet that ran it, from 0 per variant beyond the baseline (the
  /// baseline's runs carry their partner's variant here); unused otherwise.
  std::size_t partner = 0;
};

/// The counted runs of a sweep of `variants` variants (the baseline among
/// them) in `design`: `warmup` rounds first (on the clock, not listed), then
/// `rounds`, each run `seconds` long and `gapSeconds` before the next. A
/// duet round is one duet of the baseline with each other variant in turn.
std::vector<TimedRun> timeline(Design design, std::size_t variants, std::size_t warmup, std::size_t rounds,
                               double seconds, double gapSeconds, std::uint64_t seed);

/// The seconds from the sweep's first start to its last run's end.
double timelineSeconds(const std::vector<TimedRun>& runs, double seconds);

/// Draws runs of a RunModel along the clock, beside a load.
class RunSimulator {
 public:
  RunSimulator(RunModel model, std::uint64_t seed);

  /// One run from `start` for `seconds` whose lines are `effect` times
  /// the model's, each line × `load` at its period's middle × `coreFactor`.
  UnitFigures run(double effect, double start, double seconds, const Load& load, double coreFactor = 1);

  std::mt19937_64& random() { return random_; }

 private:
  /// The share of one run's lines that are hitches, in [0, 1].
  double runHitchRate();

  RunModel model_;
  std::mt19937_64 random_;
  std::discrete_distribution<std::size_t> state_;
  std::normal_distribution<double> unit_;
  std::uniform_real_distribution<double> uniform_;
};

/// By pair of duets (the duets 2k and 2k + 1 of a variant, from 0, one of
/// each core order, as the sweep pairs them): the mean of the two duets'
/// log(other / baseline) of their p50s, in which the cores' difference
/// cancels; a pair with a p50 not above 0 is left out.
std::vector<double> pairLogRatios(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other);

/// Wilcoxon's signed-rank interval of the pseudo-median of `logRatios`
/// (any order), as ratios: the Hodges-Lehmann estimate (the median of the
/// n (n + 1) / 2 Walsh averages) and [W(k), W(M + 1 - k)] of the sorted
/// Walsh averages, k the largest with 2 P(T+ <= k - 1) <= 1 - level under
/// the exact null distribution of the signed-rank statistic; its `level`
/// the one reached. Exact for values symmetric about their centre; none
/// when even the outermost averages fall short of `level`.
std::optional<RatioInterval> signedRankInterval(std::vector<double> logRatios, double level);

/// Which of `pValues` Holm's step-down rejects at family error `alpha`.
std::vector<bool> holmRejects(const std::vector<double>& pValues, double alpha);

}  // namespace calibration
