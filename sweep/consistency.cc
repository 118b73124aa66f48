/*
 * Compares a variant's usable rounds pair by pair and flags the variant when the smallest
 * corrected p-value is too low.
 */
#include "sweep/consistency.h"

#include <algorithm>

#include "summary/mann_whitney.h"

Consistency checkConsistency(const std::vector<CaptureReport>& rounds) {
  std::vector<const CaptureReport*> measured;
  for (const CaptureReport& round : rounds)
    if (round.lines > 0 && !round.histogram.empty()) measured.push_back(&round);
  Consistency consistency;
  if (measured.size() < 2) return consistency;
  double smallest = 1.0;
  std::size_t pairs = 0;
  for (std::size_t a = 0; a < measured.size(); ++a)
    for (std::size_t b = a + 1; b < measured.size(); ++b, ++pairs)
      smallest = std::min(smallest, mannWhitneyPValue(measured[a]->histogram, measured[b]->histogram));
  // Three rounds make 3 pairs, so a smallest p of 0.004 becomes 0.012, which is not below
  // kUnstableBelow.
  consistency.pValue = std::min(1.0, smallest * static_cast<double>(pairs));
  consistency.unstable = *consistency.pValue < kUnstableBelow;
  return consistency;
}
