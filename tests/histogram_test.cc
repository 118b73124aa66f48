// Environment: none.
#include "model/histogram.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Checks that the buckets cover 0 to INT64_MAX in order, that each is narrow for its values, and
// that ranks start at 1.
TEST(TickHistogramTest, BucketsTileTheRangeWithoutGapsOrOverlap) {
  std::int64_t next = 0;
  for (std::size_t index = 0; index < TickHistogram::bucketCount(); ++index) {
    ASSERT_EQ(TickHistogram::lowest(index), next) << "bucket " << index;
    ASSERT_EQ(TickHistogram::bucketOf(TickHistogram::lowest(index)), index);
    ASSERT_EQ(TickHistogram::bucketOf(TickHistogram::highest(index)), index);
    if (TickHistogram::highest(index) == INT64_MAX) {
      EXPECT_EQ(index + 1, TickHistogram::bucketCount()) << "the last bucket ends at INT64_MAX";
      return;
    }
    // Not reached for a bucket that ends at INT64_MAX, where adding 1 would overflow.
    next = TickHistogram::highest(index) + 1;
  }
  FAIL() << "the buckets end before INT64_MAX";
}

TEST(TickHistogramTest, ABucketsMiddleIsWithinHalfAPerMilleOfItsValues) {
  for (std::size_t index = 0; index < TickHistogram::bucketCount(); ++index) {
    const double low = static_cast<double>(TickHistogram::lowest(index));
    const double high = static_cast<double>(TickHistogram::highest(index));
    const double middle = low / 2 + high / 2;
    if (low > 0) {
      // A bucket from 10000 may end at 10010 at most: 5 / 10000 = 0.0005. One that starts at 0 is
      // skipped, as it would divide by zero.
      ASSERT_LE((middle - low) / low, 0.0005) << "bucket " << index;
    }
  }
}

TEST(TickHistogramTest, FindsTheBucketOfARank) {
  TickHistogram histogram;
  histogram.add(5, 3);
  histogram.add(1'000'000);
  histogram.add(7);
  EXPECT_EQ(histogram.valueAtRank(1), 5);
  EXPECT_EQ(histogram.valueAtRank(3), 5);
  EXPECT_EQ(histogram.valueAtRank(4), 7);
  // In order the values are 5, 5, 5, 7 and 1000000; the last may be off by 500.
  EXPECT_NEAR(histogram.valueAtRank(5), 1e6, 1e6 * 0.0005);
}

}  // namespace
