/*
 * Merges histograms and turns bucket indexes back into tick values. An unallocated group stands
 * for 1024 zero counts, so both merging and rank scans pass over it whole. lowest and highest
 * invert bucketOf, and valueAtRank uses them to give the middle of the bucket where its running
 * count reaches the rank.
 */
#include "model/histogram.h"

namespace {

constexpr std::size_t kSubBuckets = std::size_t{1} << TickHistogram::kSubBucketBits;
/// Bucket index of the largest int64 value, plus one.
constexpr std::size_t kBuckets = (62 - TickHistogram::kSubBucketBits + 1) * kSubBuckets + kSubBuckets;

}  // namespace

TickHistogram::TickHistogram() : groups_(kBuckets / kSubBuckets) {}

void TickHistogram::add(const TickHistogram& other) {
  for (std::size_t group = 0; group < groups_.size(); ++group) {
    const std::vector<std::uint64_t>& theirs = other.groups_[group];
    if (theirs.empty()) continue;
    std::vector<std::uint64_t>& ours = groups_[group];
    if (ours.empty()) ours.resize(kSubBuckets, 0);
    for (std::size_t i = 0; i < kSubBuckets; ++i) ours[i] += theirs[i];
  }
}

std::size_t TickHistogram::bucketCount() { return kBuckets; }

std::int64_t TickHistogram::lowest(std::size_t index) {
  if (index < static_cast<std::size_t>(kExactBelow)) return static_cast<std::int64_t>(index);
  // Undoes bucketOf: index 2048 gives shift 1 and leading 1024, so the bucket starts at 1024 << 1
  // = 2048.
  const std::size_t shift = index / kSubBuckets - 1;
  const std::size_t leading = index - shift * kSubBuckets;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(leading) << shift);
}

std::int64_t TickHistogram::highest(std::size_t index) {
  if (index < static_cast<std::size_t>(kExactBelow)) return static_cast<std::int64_t>(index);
  const std::size_t shift = index / kSubBuckets - 1;
  const std::size_t leading = index - shift * kSubBuckets;
  // Computed unsigned because the last bucket's 2048 << 52 is 2^63, one past int64, until the 1 is
  // taken off.
  return static_cast<std::int64_t>(((static_cast<std::uint64_t>(leading) + 1) << shift) - 1);
}

double TickHistogram::valueAtRank(std::uint64_t rank) const {
  std::uint64_t seen = 0;
  for (std::size_t index = 0; index < kBuckets; ++index) {
    if (groupEmpty(index)) {
      // The loop's own increment adds the last step, onto the next group's first bucket.
      index += kSubBuckets - 1;
      continue;
    }
    seen += count(index);
    if (seen >= rank) {
      // Halves in double: the sum of the two ends may not fit in int64.
      return static_cast<double>(lowest(index)) / 2 + static_cast<double>(highest(index)) / 2;
    }
  }
  return static_cast<double>(highest(kBuckets - 1));
}
