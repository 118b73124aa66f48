/*
 * Simulates the runs of a sweep on one clock, in seconds from its start, and supplies the
 * statistics that judge them. A timeline gives each measured run its start, a load gives a
 * slow-down factor for a moment, and the simulator multiplies the two into line times and keeps a
 * run's p50 and p99. Duet runs are then reduced to log ratios for an interval, and a family's
 * p-values go through Holm's step-down. Loads may draw from the simulator's own random engine, so
 * the order of calls decides the figures a seed gives.
 */
#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "bench/calibration_model.h"
#include "sweep/schedule.h"

namespace calibration {

void Tally::add(bool hit) {
  hits += hit ? 1 : 0;
  ++trials;
}

double Tally::rate() const { return trials == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(trials); }

// Unlike the plain p ± z·sd, this interval keeps a width when no trial or every trial hits: 0 hits
// of 2000 gives 0 to about 0.19 %. Without trials it is the whole range, 0 to 1.
std::pair<double, double> Tally::wilson() const {
  if (trials == 0) return {0, 1};
  constexpr double z = 1.959963984540054;
  const double n = static_cast<double>(trials);
  const double p = rate();
  const double centre = (p + z * z / (2 * n)) / (1 + z * z / n);
  const double half = z / (1 + z * z / n) * std::sqrt(p * (1 - p) / n + z * z / (4 * n * n));
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

RunModel pinnedModel(const RunModel& model) {
  RunModel pinned = model;
  pinned.name = model.name + ", pinned";
  // The heaviest state, the first of equals; `states` must not be empty. Of weights 0.72 and 0.28
  // the 0.72 one stays, and being alone it is then drawn for every run.
  const auto common =
      std::max_element(model.states.begin(), model.states.end(),
                       [](const MachineState& a, const MachineState& b) { return a.weight < b.weight; });
  pinned.states = {{1, common->p50Ms}};
  pinned.runSpread = model.runSpread / 2;
  pinned.lineSpread = model.lineSpread / 2;
  return pinned;
}

DriftLoad::DriftLoad(double amplitude, double periodSeconds, double phase)
    : amplitude_(amplitude), periodSeconds_(periodSeconds), phase_(phase) {}

// With amplitude 0.05 the factor runs from 1 to e^0.1, about 1.105. The shift scales all moments
// alike, so ratios between runs don't feel it.
double DriftLoad::factor(double seconds) const {
  // exp(a sin) >= 1 / e^a: shifted by e^a so that the factor stays >= 1.
  return std::exp(amplitude_ * (1 + std::sin(2 * std::numbers::pi * seconds / periodSeconds_ + phase_)));
}

SpellLoad::SpellLoad(std::mt19937_64& random, double horizonSeconds, double shortest, double longest, double busyFactor,
                     bool startsOn)
    : startsOn_(startsOn), busyFactor_(busyFactor) {
  std::uniform_real_distribution<double> length(shortest, longest);
  double at = length(random);
  // Switch times come out ascending, as factor()'s binary search needs. `shortest` must be above 0
  // for the loop to be sure to advance.
  while (at <= horizonSeconds) {
    switches_.push_back(at);
    at += length(random);
  }
}

double SpellLoad::factor(double seconds) const {
  // Counts the switches at or before `seconds`; an odd count flips the starting state. With
  // switches at 3 and 7 and a busy start, second 5 is idle and second 7 busy again. After the last
  // switch the state holds.
  const auto spell = std::upper_bound(switches_.begin(), switches_.end(), seconds) - switches_.begin();
  const bool on = startsOn_ != (spell % 2 == 1);
  return on ? busyFactor_ : 1;
}

NeighbourLoad::NeighbourLoad(double runSeconds, double gapSeconds, double offsetSeconds, double busyFactor)
    : runSeconds_(runSeconds), gapSeconds_(gapSeconds), offsetSeconds_(offsetSeconds), busyFactor_(busyFactor) {}

double NeighbourLoad::factor(double seconds) const {
  const double since = seconds - offsetSeconds_;
  // Before the neighbour begins there is no load; the return also keeps a negative number out of
  // the unsigned cast below.
  if (since < 0) return 1;
  const double period = runSeconds_ + gapSeconds_;
  const auto slot = static_cast<std::uint64_t>(std::floor(since / period));
  if (since - static_cast<double>(slot) * period >= runSeconds_) return 1;
  // Rounds in a turn that alternates: its variant second in even rounds, first in odd ones.
  const bool evenRound = (slot / 2) % 2 == 0;
  const bool second = slot % 2 == 1;
  // Slots 0 to 3 give idle, busy, busy, idle, and then repeat: the neighbour's variant runs second
  // in one round and first in the next.
  return evenRound == second ? busyFactor_ : 1;
}

// loadOf() matches the command line's names against these, so a name changed here alone would
// quietly select no load.
const char* loadName(LoadKind kind) {
  switch (kind) {
    case LoadKind::kNone: return "none";
    case LoadKind::kDrift: return "drift";
    case LoadKind::kSpells: return "spells";
    case LoadKind::kNeighbour: return "neighbour";
  }
  return "?";
}

// The caller owns the load. Only the spells use the horizon, and only the neighbour the run and
// gap lengths.
std::unique_ptr<Load> drawLoad(LoadKind kind, std::mt19937_64& random, double horizonSeconds, double runSeconds,
                               double gapSeconds) {
  std::uniform_real_distribution<double> uniform(0, 1);
  switch (kind) {
    case LoadKind::kNone: return std::make_unique<NoLoad>();
    case LoadKind::kDrift:
      // ±5 % over a period of 5 to 20 minutes, from any point of it.
      return std::make_unique<DriftLoad>(0.05, 300 + 900 * uniform(random), 2 * std::numbers::pi * uniform(random));
    case LoadKind::kSpells: {
      const bool startsOn = uniform(random) < 0.5;
      return std::make_unique<SpellLoad>(random, horizonSeconds, 1, 8, 1.3, startsOn);
    }
    case LoadKind::kNeighbour:
      // Begun up to two of its runs before this sweep: any phase of its turn.
      return std::make_unique<NeighbourLoad>(runSeconds, gapSeconds, -2 * (runSeconds + gapSeconds) * uniform(random),
                                             1.3);
  }
  return std::make_unique<NoLoad>();
}

// designOf() looks designs up by these names and falls back to shuffled, so they must stay equal
// to the names --designs admits.
const char* designName(Design design) {
  switch (design) {
    case Design::kRotating: return "rotating";
    case Design::kShuffled: return "shuffled";
    case Design::kPinned: return "pinned";
    case Design::kDuet: return "duet";
    case Design::kDuetRanks: return "duet-ranks";
  }
  return "?";
}

bool runsDuets(Design design) { return design == Design::kDuet || design == Design::kDuetRanks; }

namespace {

/// The duets' runs: round after round, the baseline with each other variant.
std::vector<TimedRun> duetTimeline(std::size_t variants, std::size_t warmup, std::size_t rounds, double period) {
  std::vector<TimedRun> runs;
  // Warm-up duets take time but yield no runs: with 3 variants and 1 warm-up round the first
  // measured duet starts two periods in.
  double at = static_cast<double>(warmup * (variants - 1)) * period;
  for (std::size_t round = 0; round < rounds; ++round)
    for (std::size_t variant = 1; variant < variants; ++variant) {
      // The baseline on core 0 in even duets, on core 1 in odd ones.
      const std::size_t baselineCore = round % 2;
      // Both halves share a start and a partner, which lets simulateSweep file them so that equal
      // indices in a variant's two lists are one duet.
      runs.push_back({round, 0, at, baselineCore, variant});
      runs.push_back({round, variant, at, 1 - baselineCore, variant});
      at += period;
    }
  return runs;
}

}  // namespace

std::vector<TimedRun> timeline(Design design, std::size_t variants, std::size_t warmup, std::size_t rounds,
                               double seconds, double gapSeconds, std::uint64_t seed) {
  const double period = seconds + gapSeconds;
  if (runsDuets(design)) return duetTimeline(variants, warmup, rounds, period);
  std::vector<TimedRun> runs;
  double at = 0;
  if (design == Design::kRotating) {
    at = static_cast<double>(warmup * variants) * period;
    for (std::size_t round = 0; round < rounds; ++round)
      for (std::size_t place = 0; place < variants; ++place) {
        // Each round starts one variant later: with three, round 1 runs 1, 2, 0.
        runs.push_back({round, (place + round) % variants, at});
        at += period;
      }
    return runs;
  }
  for (const PlannedRun& planned : planRuns(variants, warmup, rounds, seed)) {
    // A warm-up run is left out of the result, yet the clock still moves past it, so later runs
    // meet the load at the right moment.
    if (!planned.warmup) runs.push_back({planned.round, planned.variant, at});
    at += period;
  }
  return runs;
}

double timelineSeconds(const std::vector<TimedRun>& runs, double seconds) {
  double end = 0;
  for (const TimedRun& run : runs) end = std::max(end, run.start + seconds);
  return end;
}

namespace {

std::discrete_distribution<std::size_t> stateWeights(const RunModel& model) {
  // Weights need not sum to 1, as the distribution normalises them: 15, 5 and 16 give the first
  // state 15/36 of the runs.
  std::vector<double> weights(model.states.size());
  std::transform(model.states.begin(), model.states.end(), weights.begin(),
                 [](const MachineState& state) { return state.weight; });
  return {weights.begin(), weights.end()};
}

/// The nearest-rank quantile q in (0, 1] of ascending, non-empty `sorted`.
double nearestRank(const std::vector<double>& sorted, double q) {
  // For 5 values and q = 0.5 the rank is 3, the middle one. The clamp keeps the index inside the
  // vector.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

// The weights are read from `model_`, as `model` has been moved from; `model_` must therefore be
// declared before `state_`.
RunSimulator::RunSimulator(RunModel model, std::uint64_t seed)
    : model_(std::move(model)), random_(seed), state_(stateWeights(model_)), unit_(0, 1), uniform_(0, 1) {}

// State, run spread and hitch rate are drawn once and shared by all the run's lines; noise, hitch
// and load vary by line.
UnitFigures RunSimulator::run(double effect, double start, double seconds, const Load& load, double coreFactor) {
  const double level =
      effect * coreFactor * model_.states[state_(random_)].p50Ms * std::exp(model_.runSpread * unit_(random_));
  // At least one line, since nearestRank needs a non-empty vector.
  const double count = std::max(1.0, std::floor(seconds * model_.linesPerSecond - model_.startUpLines));
  const double period = 1 / model_.linesPerSecond;
  const double hitchRate = runHitchRate();
  std::vector<double> lines(static_cast<std::size_t>(count));
  for (std::size_t index = 0; index < lines.size(); ++index) {
    // The load is taken at the middle of the line's own period, so a spell can slow just part of a
    // run.
    const double middle = start + (static_cast<double>(index) + model_.startUpLines + 0.5) * period;
    const double noise = std::exp(model_.lineSpread * unit_(random_));
    const double hitch =
        uniform_(random_) < hitchRate ? model_.hitchFactor * std::exp(model_.hitchSpread * unit_(random_)) : 1;
    lines[index] = level * load.factor(middle) * noise * hitch;
  }
  std::sort(lines.begin(), lines.end());
  // Below 100 lines the p99 is simply the longest line.
  return {nearestRank(lines, 0.50), nearestRank(lines, 0.99)};
}

double RunSimulator::runHitchRate() {
  const double mean = model_.hitchRate;
  // Without concentration all runs share the mean rate. A mean of 0 must also return here, because
  // a gamma shape has to be positive.
  if (model_.hitchConcentration <= 0 || mean <= 0) return mean;
  // Beta(a, b) as X / (X + Y) of X ~ Gamma(a), Y ~ Gamma(b).
  const double x = std::gamma_distribution<double>(mean * model_.hitchConcentration)(random_);
  const double y = std::gamma_distribution<double>((1 - mean) * model_.hitchConcentration)(random_);
  return x / (x + y);
}

std::vector<double> pairLogRatios(const std::vector<UnitFigures>& baseline, const std::vector<UnitFigures>& other) {
  std::vector<double> ratios;
  const std::size_t duets = std::min(baseline.size(), other.size());
  // Averages two successive rounds, between which the cores swap. A second core 1.03 times slower
  // adds log 1.03 to one ratio and takes it from the other, so it cancels. An odd last duet is
  // dropped, and one unusable p50 drops the whole pair, as half of it would keep the core's
  // effect.
  for (std::size_t first = 0; first + 1 < duets; first += 2) {
    const std::size_t second = first + 1;
    if (baseline[first].p50 > 0 && other[first].p50 > 0 && baseline[second].p50 > 0 && other[second].p50 > 0)
      ratios.push_back((std::log(other[first].p50 / baseline[first].p50) +
                        std::log(other[second].p50 / baseline[second].p50)) /
                       2);
  }
  return ratios;
}

// Inverts the exact Wilcoxon signed-rank test: the ends are the k-th smallest and k-th largest
// mean of two values, each value also paired with itself. None is returned when even k = 1 misses
// `level`.
std::optional<RatioInterval> signedRankInterval(std::vector<double> logRatios, double level) {
  const std::size_t n = logRatios.size();
  if (n == 0) return std::nullopt;
  // ways[t]: the subsets of the ranks 1..n whose sum is t, out of 2^n.
  const std::size_t most = n * (n + 1) / 2;
  std::vector<double> ways(most + 1, 0);
  ways[0] = 1;
  // Sums go downwards so that ways[sum - rank] does not yet include this rank; upwards, a rank
  // could count twice.
  for (std::size_t rank = 1; rank <= n; ++rank)
    for (std::size_t sum = most; sum >= rank; --sum) ways[sum] += ways[sum - rank];
  const double subsets = std::ldexp(1.0, static_cast<int>(n));
  std::size_t k = 0;
  double below = 0;  ///< P(T+ <= next - 1) at each step
  double reached = 0;
  // At 95 %, 6 values give 2/64 = 0.031 for k = 1 and 4/64 = 0.063 for k = 2, so k stays 1 and
  // `reached` is 0.969. With 5 values 2/32 already exceeds 0.05. The loop's bound keeps the lower
  // end from passing the upper.
  for (std::size_t next = 1; next <= (most + 1) / 2; ++next) {
    below += ways[next - 1] / subsets;
    if (2 * below > 1 - level) break;
    k = next;
    reached = 1 - 2 * below;
  }
  if (k == 0) return std::nullopt;
  std::vector<double> walsh;
  walsh.reserve(most);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) walsh.push_back((logRatios[i] + logRatios[j]) / 2);
  std::sort(walsh.begin(), walsh.end());
  const double median = most % 2 == 1 ? walsh[most / 2] : (walsh[most / 2 - 1] + walsh[most / 2]) / 2;
  return RatioInterval{std::exp(median), std::exp(walsh[k - 1]), std::exp(walsh[most - k]), reached};
}

std::vector<bool> holmRejects(const std::vector<double>& pValues, double alpha) {
  std::vector<std::size_t> order(pValues.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pValues[a] < pValues[b]; });
  std::vector<bool> rejected(pValues.size(), false);
  for (std::size_t step = 0; step < order.size(); ++step) {
    // The limit loosens from alpha / m to alpha, and the first failure ends it: at 0.05, p-values
    // 0.01, 0.04 and 0.03 reject only the first, as 0.03 > 0.025. Equality must reject, since
    // findHolmLevel yields exactly these limits as p-values.
    if (pValues[order[step]] > alpha / static_cast<double>(order.size() - step)) break;
    rejected[order[step]] = true;
  }
  return rejected;
}

}  // namespace calibration
