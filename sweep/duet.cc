/*
 * Plans duets, picks their two CPUs and turns their results into ratios. planDuets sets each
 * duet's swapped flag, duetCpu places the runs by it, and duetFigures tells a pair's two orders
 * apart by it, so all three must agree on its meaning. For the figures, warm-up duets are dropped
 * first, then the rest are matched into pairs and their ratios averaged as logs. The correlation
 * uses the counted duets themselves, paired or not.
 */
#include "sweep/duet.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <numeric>
#include <tuple>

#include "sweep/placement.h"
#include "sweep/schedule.h"

std::vector<PlannedDuet> planDuets(std::size_t variants, std::size_t warmup, std::size_t rounds, std::uint64_t seed) {
  std::vector<PlannedDuet> duets;
  if (variants < 2) return duets;
  // The baseline is index 0 and is not planned as a run of its own, hence one variant fewer here
  // and the + 1 below: with 3 variants, planRuns' 0 and 1 become others 1 and 2.
  for (const PlannedRun& run : planRuns(variants - 1, warmup, rounds, seed)) {
    const std::size_t other = run.variant + 1;
    // In round 0, others 1 and 2 give the sums 1 and 2, so only the second is swapped; in round 1
    // it is the reverse.
    duets.push_back({run.round, other, run.warmup, run.padding, (run.round + other) % 2 == 0});
  }
  return duets;
}

int duetCpu(const PlannedDuet& duet, const DuetCpus& cpus, bool baseline) {
  // Index 1 goes to the baseline of a swapped duet and to the other run of an unswapped one, so a
  // duet's two runs never get the same entry.
  return cpus[baseline == duet.swapped ? 1 : 0];
}

namespace {

bool shareCore(int cpu, int other, const std::function<std::vector<int>(int)>& siblings) {
  const std::vector<int> core = siblings(cpu);
  return std::find(core.begin(), core.end(), other) != core.end();
}

/// The highest CPU of `cpus` (ascending) and the highest below it on another
/// core, ascending; none when there are no two such.
std::optional<DuetCpus> highestTwoCores(const std::vector<int>& cpus,
                                        const std::function<std::vector<int>(int)>& siblings) {
  if (cpus.empty()) return std::nullopt;
  const int top = cpus.back();
  // Relies on the ascending order. With CPUs 0 to 3 and cores {0,1} and {2,3}, the top is 3, 2
  // shares its core, and 1 is taken: {1, 3}.
  const auto below = std::find_if(cpus.rbegin() + 1, cpus.rend(), [&](int cpu) { return !shareCore(top, cpu, siblings); });
  if (below == cpus.rend()) return std::nullopt;
  return DuetCpus{*below, top};
}

}  // namespace

std::optional<DuetCpus> duetCpus(const std::optional<std::vector<int>>& pinned, const std::vector<int>& available,
                                 const std::function<std::vector<int>(int)>& siblings, std::string& error) {
  if (pinned) {
    if (pinned->size() != 2) {
      error = "--duet --pin: give two CPUs, one for each run of a duet, not " + cpuListText(*pinned);
      return std::nullopt;
    }
    const int first = pinned->front();
    const int second = pinned->back();
    if (shareCore(first, second, siblings)) {
      error = "--duet --pin: CPUs " + std::to_string(first) + " and " + std::to_string(second) +
              " are threads of one core, whose runs would slow each other; give CPUs of two cores";
      return std::nullopt;
    }
    return DuetCpus{first, second};
  }
  std::vector<int> offCpu0;
  std::copy_if(available.begin(), available.end(), std::back_inserter(offCpu0),
               [&siblings](int cpu) { return !shareCore(0, cpu, siblings); });
  // With those four CPUs, only 2 and 3 lie off CPU 0's core and they share one, so this try fails
  // and the next, over all available CPUs, decides.
  if (std::optional<DuetCpus> chosen = highestTwoCores(offCpu0, siblings)) return chosen;
  if (std::optional<DuetCpus> chosen = highestTwoCores(available, siblings)) return chosen;
  error = "--duet needs two CPUs on different cores, and this process may use only " +
          (available.empty() ? std::string("none") : "CPUs " + cpuListText(available)) + ", of one core";
  return std::nullopt;
}

namespace {

/// A duet's log p50s, baseline then other, when both are above 0.
std::optional<std::pair<double, double>> logP50s(const DuetResult& duet) {
  // The form !(x > 0) refuses NaN as well as zero and negatives.
  if (!duet.baseline || !duet.other || !(duet.baseline->p50 > 0) || !(duet.other->p50 > 0)) return std::nullopt;
  return std::pair{std::log(duet.baseline->p50), std::log(duet.other->p50)};
}

/// log(other / baseline) of `figure` in `duet`, when both are above 0.
std::optional<double> logRatio(const DuetResult& duet, double UnitFigures::*figure) {
  if (!duet.baseline || !duet.other) return std::nullopt;
  const double base = (*duet.baseline).*figure;
  const double other = (*duet.other).*figure;
  if (!(base > 0) || !(other > 0) || !std::isfinite(base) || !std::isfinite(other)) return std::nullopt;
  return std::log(other) - std::log(base);
}

/// The counted duets of `other` (every variant's when none).
std::vector<const DuetResult*> countedDuets(const std::vector<DuetResult>& duets, std::optional<std::size_t> other) {
  std::vector<const DuetResult*> counted;
  for (const DuetResult& duet : duets)
    if (!duet.planned.warmup && (!other || duet.planned.other == *other)) counted.push_back(&duet);
  return counted;
}

/// The pairs of `counted`: by variant and pair number, the unswapped duet
/// first.
std::vector<std::pair<const DuetResult*, const DuetResult*>> pairsOf(const std::vector<const DuetResult*>& counted) {
  std::map<std::pair<std::size_t, std::size_t>, std::pair<const DuetResult*, const DuetResult*>> byPair;
  for (const DuetResult* duet : counted) {
    // Integer division gives rounds 2k and 2k + 1 one key (4 and 5 both give 2), and their swapped
    // flags differ because the parity of round + other does.
    auto& pair = byPair[{duet->planned.other, duet->planned.round / 2}];
    (duet->planned.swapped ? pair.second : pair.first) = duet;
  }
  std::vector<std::pair<const DuetResult*, const DuetResult*>> pairs;
  // A duet without its partner, such as the last of an odd number of rounds, is dropped here.
  for (const auto& [key, pair] : byPair)
    if (pair.first != nullptr && pair.second != nullptr) pairs.push_back(pair);
  return pairs;
}

/// The Pearson correlation of the duets' log p50s, each centred on its
/// group's mean (variant and order).
std::optional<double> centredCorrelation(const std::vector<const DuetResult*>& counted) {
  std::map<std::pair<std::size_t, bool>, std::vector<std::pair<double, double>>> groups;
  for (const DuetResult* duet : counted)
    if (const auto logs = logP50s(*duet)) groups[{duet->planned.other, duet->planned.swapped}].push_back(*logs);
  std::size_t duets = 0;
  double xx = 0;
  double yy = 0;
  double xy = 0;
  for (const auto& [key, members] : groups) {
    const auto size = static_cast<double>(members.size());
    double meanX = 0;
    double meanY = 0;
    for (const auto& [x, y] : members) {
      meanX += x / size;
      meanY += y / size;
    }
    for (const auto& [x, y] : members) {
      xx += (x - meanX) * (x - meanX);
      yy += (y - meanY) * (y - meanY);
      xy += (x - meanX) * (y - meanY);
    }
    duets += members.size();
  }
  // A group of one duet adds nothing to the sums, as it equals its own mean. Without spread on
  // either side, the division below would be by zero.
  if (duets < 3 || !(xx > 0) || !(yy > 0)) return std::nullopt;
  return std::clamp(xy / std::sqrt(xx * yy), -1.0, 1.0);
}

}  // namespace

DuetFigures duetFigures(const std::vector<DuetResult>& duets, std::optional<std::size_t> other) {
  DuetFigures figures;
  const std::vector<const DuetResult*> counted = countedDuets(duets, other);
  double coreSum = 0;
  std::size_t corePairs = 0;
  for (const auto& [straight, swapped] : pairsOf(counted)) {
    const std::optional<double> p50Straight = logRatio(*straight, &UnitFigures::p50);
    const std::optional<double> p50Swapped = logRatio(*swapped, &UnitFigures::p50);
    if (p50Straight && p50Swapped) {
      // The geometric mean of the two ratios. If the other is 10% slower and the second CPU 5%
      // slower, they are 1.1 * 1.05 = 1.155 and 1.1 / 1.05 = 1.048: the mean is 1.1, and half the
      // log difference below gives back the 5%.
      figures.p50Ratios.push_back(std::exp((*p50Straight + *p50Swapped) / 2));
      // Unswapped, the other is on the second CPU: its log ratio holds the
      // CPUs' difference once with a plus, swapped once with a minus.
      coreSum += (*p50Straight - *p50Swapped) / 2;
      ++corePairs;
    }
    const std::optional<double> p99Straight = logRatio(*straight, &UnitFigures::p99);
    const std::optional<double> p99Swapped = logRatio(*swapped, &UnitFigures::p99);
    if (p99Straight && p99Swapped) figures.p99Ratios.push_back(std::exp((*p99Straight + *p99Swapped) / 2));
  }
  if (corePairs > 0) figures.coreDifferencePercent = std::expm1(coreSum / static_cast<double>(corePairs)) * 100;
  figures.correlation = centredCorrelation(counted);
  return figures;
}
