/*
 * Judges repeated runs in two independent ways, by testing the histograms of each pair of rounds
 * and by looking for a gap in the runs' sorted p50s; too few usable runs give a default result.
 */
#include "model/consistency.h"

#include <algorithm>
#include <cmath>

#include "model/mann_whitney.h"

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
  // Three rounds make 3 pairs, so a smallest p of 0.004 becomes 0.012 and does not count as
  // unstable.
  consistency.pValue = std::min(1.0, smallest * static_cast<double>(pairs));
  consistency.unstable = *consistency.pValue < kUnstableBelow;
  return consistency;
}

RunStates runStatesOf(const std::vector<UnitFigures>& runs) {
  std::vector<double> logs;
  for (const UnitFigures& run : runs)
    if (run.p50 > 0) logs.push_back(std::log(run.p50));
  RunStates states;
  // Two runs would leave a spread of 0 in both groups, so the gap's size alone would decide.
  if (logs.size() < 3) return states;
  std::sort(logs.begin(), logs.end());
  std::size_t split = 1;  // the first index of the upper group
  for (std::size_t i = 2; i < logs.size(); ++i)
    if (logs[i] - logs[i - 1] > logs[split] - logs[split - 1]) split = i;
  const double gap = logs[split] - logs[split - 1];
  const double spread = std::max(logs[split - 1] - logs.front(), logs.back() - logs[split]);
  // On logs a ratio is a difference: p50s of 1, 1.01 and 1.1 give gap 0.085 and spread 0.010,
  // hence separate.
  states.separate = gap >= std::log(kSeparateStatesGap) && gap > 2 * spread;
  const auto middle = [](auto first, auto last) {
    const auto count = last - first;
    // An even count averages the two middle logs, which yields their geometric mean.
    return std::exp((first[(count - 1) / 2] + first[count / 2]) / 2);
  };
  states.lower = split;
  states.upper = logs.size() - split;
  states.lowerP50 = middle(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(split));
  states.upperP50 = middle(logs.begin() + static_cast<std::ptrdiff_t>(split), logs.end());
  return states;
}
