// A duet sweep: the baseline and one other variant run at once, each pinned
// to one of two CPUs on different cores, so that load both share falls on
// both and cancels in their ratio. The CPUs are swapped from one duet of a
// variant to its next, and two duets of opposite orders make a pair whose
// mean log ratio cancels the CPUs' own difference too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/comparison.h"

/// The two CPUs of a duet sweep: the first, then the second.
using DuetCpus = std::array<int, 2>;

/// One planned duet: the baseline and variant `other` at once.
struct PlannedDuet {
  std::size_t round;    ///< from 0, among the warm-up rounds when `warmup`
  std::size_t other;    ///< index into the sweep's variants, from 1
  bool warmup = false;  ///< a warm-up duet, in no figure
  /// The filler's drawn part of both runs' environments, 0 to
  /// kPaddingSpread - 1 bytes: one draw, so that it differs not between them.
  std::size_t padding = 0;
  bool swapped = false;  ///< the baseline on the second CPU and `other` on the first

  bool operator==(const PlannedDuet&) const = default;
};

/// All duets in the order they run: `warmup` warm-up rounds, then `rounds`
/// counted ones, each a duet of the baseline with every other of
/// `variants`, in the order and with the padding planRuns draws from `seed`
/// for the variants after the first. Variant i's duet of round r is swapped
/// when r + i is even: each variant's duets swap the CPUs from round to
/// round, and within a round the variants alternate them by index.
std::vector<PlannedDuet> planDuets(std::size_t variants, std::size_t warmup, std::size_t rounds, std::uint64_t seed);

/// The CPU that the baseline's run (`baseline`) or the other's of `duet`
/// runs on.
int duetCpu(const PlannedDuet& duet, const DuetCpus& cpus, bool baseline);

/// The CPUs of a duet sweep, ascending: `pinned` when --pin gave CPUs (two,
/// on different cores); otherwise, of `available`, the highest-numbered
/// CPU and the highest below it on another core, both off CPU 0's core
/// where there are two such, which is left to the rest of the system.
/// `siblings` gives a CPU's core's CPUs. None, with `error` set,
/// when `pinned` is not two CPUs of two cores, or no two CPUs of different
/// cores are available.
std::optional<DuetCpus> duetCpus(const std::optional<std::vector<int>>& pinned, const std::vector<int>& available,
                                 const std::function<std::vector<int>(int)>& siblings, std::string& error);

/// One duet once run.
struct DuetResult {
  PlannedDuet planned;
  std::optional<UnitFigures> baseline;  ///< its baseline's run's; none when it gave none
  std::optional<UnitFigures> other;
};

/// What duets give a comparison. A pair is the two duets of one variant in
/// rounds 2k and 2k + 1 (from 0), one of each order, both with figures
/// above 0.
struct DuetFigures {
  std::vector<double> p50Ratios;  ///< by pair: exp of the mean of its two duets' log ratios other / baseline
  std::vector<double> p99Ratios;  ///< likewise, of the pairs whose p99s are above 0
  /// How much slower (%) a run on the second CPU read than one on the
  /// first: exp of the mean over the pairs of half the difference of their
  /// two orders' log ratios, less 1; none without a pair.
  std::optional<double> coreDifferencePercent;
  /// The Pearson correlation of the two runs' log p50s over the duets with
  /// figures, each centred on the mean of its side in the duets of its
  /// variant and order (so that neither the variant nor the CPUs add to
  /// it); none with fewer than three such duets or no spread.
  std::optional<double> correlation;
};

/// The figures of the counted duets among `duets` of variant `other`, or of
/// every variant when none.
DuetFigures duetFigures(const std::vector<DuetResult>& duets, std::optional<std::size_t> other);
