/*
 * Ranks two sorted lists of weighted values together in one pass and turns the rank sum of the
 * first into a p-value. Counts stand for repeated values, so the work grows with the number of
 * entries, not of values. Both lists must be in ascending order, or equal values would not meet in
 * one group.
 */
#include "model/mann_whitney.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>

double mannWhitneyPValue(const std::vector<WeightedValue>& a, const std::vector<WeightedValue>& b) {
  const auto size = [](const std::vector<WeightedValue>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0,
                           [](double sum, const WeightedValue& v) { return sum + static_cast<double>(v.count); });
  };
  const double sizeA = size(a);
  const double sizeB = size(b);
  if (sizeA == 0 || sizeB == 0) return 1;

  // Walks both in value order; each group of equal values shares the mean
  // of the ranks it spans.
  double rankSumA = 0;
  double ranked = 0;
  double tieTerm = 0;  // sum of t^3 - t over the tie groups
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    double value = 0;
    if (j == b.size() || (i < a.size() && a[i].value <= b[j].value)) value = a[i].value;
    else value = b[j].value;
    double inA = 0;
    double inB = 0;
    for (; i < a.size() && a[i].value == value; ++i) inA += static_cast<double>(a[i].count);
    for (; j < b.size() && b[j].value == value; ++j) inB += static_cast<double>(b[j].count);
    const double group = inA + inB;
    // With a = {1 twice} and b = {1, 2}, the three 1s share rank 0 + (3 + 1) / 2 = 2, so rankSumA
    // is 4.
    const double meanRank = ranked + (group + 1) / 2;
    rankSumA += inA * meanRank;
    tieTerm += group * group * group - group;
    ranked += group;
  }

  const double total = sizeA + sizeB;
  const double u = rankSumA - sizeA * (sizeA + 1) / 2;
  const double mean = sizeA * sizeB / 2;
  const double variance = sizeA * sizeB / 12 * ((total + 1) - tieTerm / (total * (total - 1)));
  // When all values tie, tieTerm / (total * (total - 1)) equals total + 1 and the variance is 0,
  // which would divide by zero below.
  if (!(variance > 0)) return 1;
  const double z = std::max(std::fabs(u - mean) - 0.5, 0.0) / std::sqrt(variance);
  return std::min(1.0, std::erfc(z / std::sqrt(2.0)));
}
