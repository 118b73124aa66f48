// A log-linear histogram of drain ticks: exact below 2048, then 1024 buckets
// per power of two, so that a bucket's middle is within 0.05 % of every value
// it holds. Its size is fixed, whatever the number of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// Counts of non-negative 64-bit tick values in log-linear buckets.
class TickHistogram {
 public:
  /// Sub-buckets per power of two above the exact range.
  static constexpr int kSubBucketBits = 10;
  /// Values below this are counted exactly, one bucket each.
  static constexpr std::int64_t kExactBelow = std::int64_t{2} << kSubBucketBits;

  TickHistogram();

  /// Counts `ticks` (>= 0) `times` times.
  void add(std::int64_t ticks, std::uint64_t times = 1) { counts_[bucketOf(ticks)] += times; }

  /// The number of buckets, fixed.
  std::size_t bucketCount() const { return counts_.size(); }
  /// How many values bucket `index` holds.
  std::uint64_t count(std::size_t index) const { return counts_[index]; }
  /// The smallest and largest tick value that bucket `index` holds.
  static std::int64_t lowest(std::size_t index);
  static std::int64_t highest(std::size_t index);
  /// The bucket that `ticks` (>= 0) falls into.
  static std::size_t bucketOf(std::int64_t ticks);

  /// The middle of the bucket that holds the value of nearest rank `rank`
  /// (1-based, at most the number of values counted), in ticks.
  double valueAtRank(std::uint64_t rank) const;

 private:
  std::vector<std::uint64_t> counts_;
};
