// A log-linear histogram of drain ticks: exact below 2048, then 1024 buckets
// per power of two, so that a bucket's middle is within 0.05 % of every value
// it holds. Its size is bounded, whatever the number of values: the buckets
// of a power of two are allocated when it first holds a value.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

/// Nearest rank (1-based, at least 1) of the `thousandths`/1000 quantile of
/// `count` values.
inline std::uint64_t nearestRank(std::uint64_t count, std::uint64_t thousandths) {
  const auto product = static_cast<unsigned __int128>(count) * thousandths;
  const auto rank = static_cast<std::uint64_t>((product + 999) / 1000);
  return rank > 1 ? rank : 1;
}

/// Counts of non-negative 64-bit tick values in log-linear buckets.
class TickHistogram {
 public:
  /// Sub-buckets per power of two above the exact range.
  static constexpr int kSubBucketBits = 10;
  /// Values below this are counted exactly, one bucket each.
  static constexpr std::int64_t kExactBelow = std::int64_t{2} << kSubBucketBits;

  TickHistogram();

  /// Counts `ticks` (>= 0) `times` times.
  void add(std::int64_t ticks, std::uint64_t times = 1) {
    const std::size_t index = bucketOf(ticks);
    std::vector<std::uint64_t>& group = groups_[index >> kSubBucketBits];
    if (group.empty()) group.resize(std::size_t{1} << kSubBucketBits, 0);
    group[index & ((std::size_t{1} << kSubBucketBits) - 1)] += times;
  }

  /// Adds every count of `other`.
  void add(const TickHistogram& other);

  /// The number of buckets, fixed.
  static std::size_t bucketCount();
  /// How many values bucket `index` holds.
  std::uint64_t count(std::size_t index) const {
    const std::vector<std::uint64_t>& group = groups_[index >> kSubBucketBits];
    return group.empty() ? 0 : group[index & ((std::size_t{1} << kSubBucketBits) - 1)];
  }
  /// True when the group of 2^kSubBucketBits buckets that holds `index` has
  /// never held a value; lets a scan skip it whole.
  bool groupEmpty(std::size_t index) const { return groups_[index >> kSubBucketBits].empty(); }
  /// The smallest and largest tick value that bucket `index` holds.
  static std::int64_t lowest(std::size_t index);
  static std::int64_t highest(std::size_t index);
  /// The bucket that `ticks` (>= 0) falls into.
  static std::size_t bucketOf(std::int64_t ticks) {
    const auto value = static_cast<std::uint64_t>(ticks);
    if (ticks < kExactBelow) return static_cast<std::size_t>(value);
    // Bits dropped so that the value keeps kSubBucketBits + 1 leading bits:
    // value >> shift lies in [2^kSubBucketBits, 2^(kSubBucketBits + 1)).
    const int shift = static_cast<int>(std::bit_width(value)) - 1 - kSubBucketBits;
    return (static_cast<std::size_t>(shift) << kSubBucketBits) + static_cast<std::size_t>(value >> shift);
  }

  /// The middle of the bucket that holds the value of nearest rank `rank`
  /// (1-based, at most the number of values counted), in ticks.
  double valueAtRank(std::uint64_t rank) const;

 private:
  /// Groups of 2^kSubBucketBits buckets, each empty until it holds a value.
  std::vector<std::vector<std::uint64_t>> groups_;
};
