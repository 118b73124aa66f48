/*
 * Turns a finished tally of ticks into a report in milliseconds, merges such reports and compares
 * them. reportOf settles the counter frequency first, because every later conversion goes through
 * toMs with it, then fills figures, pools, blocks and stalls. For a merge, pooled joins the pools
 * of two captures and figuresFromPools recomputes the figures from the result. compare sets each
 * later capture against the first, picks the independent units that both sides can offer, and
 * words a note from the outcome.
 */
#include "model/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

/// Ticks to ms at `frequency` Hz; with no frequency every drain is 0 ticks.
double toMs(double ticks, std::optional<std::int64_t> frequency) {
  // 25000 ticks at 10000000 Hz are 0.0025 s, so 2.5 ms.
  return frequency ? ticks / static_cast<double>(*frequency) * 1000.0 : 0.0;
}

// The figures of one kind of drain, none when it has no drains. Percentiles are asked for in
// thousandths, so 500 is the p50 and 999 the p99.9; each is looked up by rank in the histogram and
// then converted.
std::optional<DrainFigures> figuresOf(const DrainTally& tally, std::optional<std::int64_t> frequency) {
  if (tally.count == 0) return std::nullopt;
  auto at = [&](std::uint64_t thousandths) {
    const std::uint64_t rank = nearestRank(tally.count, thousandths);
    // The first and last rank are the exact extremes, not a bucket's middle.
    if (rank == tally.count) return toMs(static_cast<double>(tally.max), frequency);
    if (rank == 1) return toMs(static_cast<double>(tally.min), frequency);
    const double ticks = tally.histogram.valueAtRank(rank);
    // A bucket's middle can lie beyond the drains it holds: one spanning 1000 to 1007 has its
    // middle at 1003.5 even when the longest drain is 1002. Clamping keeps each percentile between
    // min and max.
    return toMs(std::clamp(ticks, static_cast<double>(tally.min), static_cast<double>(tally.max)), frequency);
  };
  const double min = toMs(static_cast<double>(tally.min), frequency);
  const double max = toMs(static_cast<double>(tally.max), frequency);
  // The sum rounded to double, then divided, may land a bit outside the
  // extremes (18-digit drains of equal ticks); the exact mean never does.
  const double mean = toMs(static_cast<double>(tally.sum) / static_cast<double>(tally.count), frequency);
  return DrainFigures{min, at(500), at(900), at(990), at(999), max, std::clamp(mean, min, max)};
}

/// The stalls of `tally` at kStallFactor times its p50 as the figures give it.
StallFigures stallsOf(const CaptureTally& tally, std::optional<std::int64_t> frequency) {
  StallFigures stalls;
  if (tally.all.count == 0) return stalls;
  const double p50 = std::clamp(medianTicks(tally.all.histogram, tally.all.count), static_cast<double>(tally.all.min),
                                static_cast<double>(tally.all.max));
  // At least one tick: a drain of 0 ticks stands above nothing.
  const double bar = std::max(p50 * kStallFactor, 1.0);
  // Set before the check below, so a tally with drains but no frequency reports a bar of 0 ms and
  // no stalls.
  stalls.barMs = toMs(bar, frequency);
  // Without a frequency every drain is 0 ticks: none stands above another.
  if (!frequency) return stalls;
  // The count covers every drain through the histogram, while the lines kept come from the
  // candidates alone and stop at kStallsKept, so the count can be the larger of the two.
  stalls.count = countAtOrAbove(tally.all.histogram, bar);
  for (const StallLine& line : tally.stallCandidates.lines()) {
    if (stalls.kept.size() == kStallsKept) break;
    if (atOrAbove(line.ticks, bar)) stalls.kept.push_back({line.line, toMs(static_cast<double>(line.ticks), frequency)});
  }
  // Patterns are sought among the kept lines only, so this has to follow the loop.
  stalls.patterns = recurringStalls(stalls.kept);
  return stalls;
}

/// Calls `visit(middle, count)` for each bucket of `histogram` that holds a
/// drain, from the shortest up; `middle` is the bucket's middle in ticks.
template <typename Visit>
void forEachBucket(const TickHistogram& histogram, Visit visit) {
  for (std::size_t index = 0; index < TickHistogram::bucketCount(); ++index) {
    if (histogram.groupEmpty(index)) {
      // Steps to the group's last bucket, and the loop's own increment then enters the next group.
      // With 3 sub-bucket bits, an empty group at 8 moves to 15, then 16. The step is right only
      // from a group's first bucket, which holds because the walk starts at 0 and passes through a
      // group with drains one bucket at a time.
      index += (std::size_t{1} << TickHistogram::kSubBucketBits) - 1;
      continue;
    }
    if (histogram.count(index) == 0) continue;
    // Halved as doubles, so a middle between two ticks keeps its half: 10 and 13 give 11.5.
    const double middle = static_cast<double>(TickHistogram::lowest(index)) / 2 +
                          static_cast<double>(TickHistogram::highest(index)) / 2;
    visit(middle, histogram.count(index));
  }
}

/// The pool of one kind of drain of a tally.
DrainPool poolOf(const DrainTally& tally, std::optional<std::int64_t> frequency) {
  DrainPool pool;
  pool.count = tally.count;
  if (tally.count == 0) return pool;
  pool.minMs = toMs(static_cast<double>(tally.min), frequency);
  pool.maxMs = toMs(static_cast<double>(tally.max), frequency);
  pool.sumMs = toMs(static_cast<double>(tally.sum), frequency);
  // Kept beside the sum in ms because the mean from exact ticks matches that of a single capture;
  // the ms sum serves when ticks cannot be added up.
  pool.sumTicks = tally.sum;
  // The middles go in unclamped. Two captures of one frequency then give equal values for the same
  // bucket, which pooled needs to join them; clamping to each capture's own extremes would split
  // them.
  forEachBucket(tally.histogram, [&](double middle, std::uint64_t count) {
    pool.histogram.push_back({toMs(middle, frequency), count});
  });
  return pool;
}

/// The figures of a pool, as figuresOf gives them for a tally: toMs keeps
/// the order of values, so clamping in ms is clamping in ticks.
std::optional<DrainFigures> figuresOfPool(const DrainPool& pool, std::optional<std::int64_t> frequency) {
  if (pool.count == 0) return std::nullopt;
  auto at = [&](std::uint64_t thousandths) {
    const std::uint64_t rank = nearestRank(pool.count, thousandths);
    if (rank == pool.count) return pool.maxMs;
    if (rank == 1) return pool.minMs;
    // Adds up counts until they reach the rank: with counts 3, 5, 2 and rank 5, the sum goes 3, 8
    // and stops at the second bucket.
    std::uint64_t seen = 0;
    for (const WeightedValue& bucket : pool.histogram) {
      seen += bucket.count;
      if (seen >= rank) return std::clamp(bucket.value, pool.minMs, pool.maxMs);
    }
    // Reached only when the buckets hold fewer drains than `count` says.
    return pool.maxMs;
  };
  // Dividing ticks before converting repeats the steps of figuresOf, so both round alike. Without
  // a tick sum or one frequency, the ms sum has to do.
  const double mean = pool.sumTicks && frequency
                          ? toMs(static_cast<double>(*pool.sumTicks) / static_cast<double>(pool.count), frequency)
                          : pool.sumMs / static_cast<double>(pool.count);
  return DrainFigures{pool.minMs, at(500), at(900), at(990), at(999), pool.maxMs,
                      std::clamp(mean, pool.minMs, pool.maxMs)};
}

}  // namespace

DrainPool pooled(const DrainPool& a, const DrainPool& b) {
  // An empty pool is passed over rather than merged, since its minMs of 0 would become the minimum
  // of the whole.
  if (a.count == 0) return b;
  if (b.count == 0) return a;
  DrainPool pool;
  pool.count = a.count + b.count;
  pool.minMs = std::min(a.minMs, b.minMs);
  pool.maxMs = std::max(a.maxMs, b.maxMs);
  pool.sumMs = a.sumMs + b.sumMs;
  // A sum missing on either side stays missing. Frequencies are not compared here, and adding
  // ticks has a meaning only when both sides count at the same one.
  pool.sumTicks = a.sumTicks && b.sumTicks ? std::optional<unsigned __int128>(*a.sumTicks + *b.sumTicks) : std::nullopt;
  pool.histogram.reserve(a.histogram.size() + b.histogram.size());
  auto i = a.histogram.begin();
  auto j = b.histogram.begin();
  // Merges two lists in value order and keeps that order, which the rank walk of figuresOfPool
  // relies on. Values 1, 3 with counts 2, 1 and values 1, 2 with counts 4, 1 give 1, 2, 3 with
  // counts 6, 1, 1.
  while (i != a.histogram.end() || j != b.histogram.end()) {
    if (j == b.histogram.end() || (i != a.histogram.end() && i->value < j->value)) {
      pool.histogram.push_back(*i++);
    } else if (i == a.histogram.end() || j->value < i->value) {
      pool.histogram.push_back(*j++);
    } else {
      // Neither list is at its end here and neither value is smaller, so this is one bucket seen
      // from both sides.
      pool.histogram.push_back({i->value, i->count + j->count});
      ++i;
      ++j;
    }
  }
  return pool;
}

void figuresFromPools(CaptureReport& report) {
  // A missing pool counts as an empty one. The caller must have put the merged pools, frequencyHz
  // and eventTotalExact in place before the call, as they are read here and not worked out.
  const DrainPool with = report.poolWithEvents.value_or(DrainPool{});
  const DrainPool without = report.poolWithoutEvents.value_or(DrainPool{});
  const DrainPool all = pooled(with, without);
  report.drain = figuresOfPool(all, report.frequencyHz);
  report.withEvents = figuresOfPool(with, report.frequencyHz);
  report.withoutEvents = figuresOfPool(without, report.frequencyHz);
  report.eventTotal = static_cast<double>(report.eventTotalExact);
  report.linesWithEvents = with.count;
  report.histogram.clear();
  for (const WeightedValue& bucket : all.histogram) {
    // Captures of other frequencies may each have a bucket reaching past
    // the extremes of all: clamped, they are one value.
    const double value = std::clamp(bucket.value, all.minMs, all.maxMs);
    // Clamping keeps the order, so equal values are neighbours and a look at the last entry is
    // enough. With a maximum of 9.8, buckets at 9.9 and 10.1 both become 9.8 and share one entry.
    if (!report.histogram.empty() && report.histogram.back().value == value) report.histogram.back().count += bucket.count;
    else report.histogram.push_back({value, bucket.count});
  }
}

std::optional<CaptureReport> reportOf(const CaptureTally& tally, std::string& error) {
  CaptureReport report;
  report.name = tally.name;
  report.lines = tally.lines;
  report.skipped = tally.skipped;
  report.leftOut = tally.leftOut;
  report.truncatedLastLine = tally.truncatedLastLine;
  // A given frequency wins over the inferred one but must still fit the lines. Failing either way
  // returns no report, with the capture's name in `error` so that the reader can tell which input
  // it was.
  if (tally.givenFrequency) {
    if (!givenFrequencyFits(tally.inference, *tally.givenFrequency, error)) {
      error = tally.name + ": " + error;
      return std::nullopt;
    }
    report.frequencyHz = tally.givenFrequency;
  } else if (!tally.inference.fits()) {
    error = tally.name +
            ": no counter frequency fits every line's milliseconds; give the frequency with --frequency HZ";
    return std::nullopt;
  } else {
    report.frequencyHz = tally.inference.answer();
    // The inference can fit and still have no answer, when no drain is above 0 ticks; such a
    // report has no frequency and does not claim to have inferred one.
    report.frequencyInferred = report.frequencyHz.has_value();
  }
  const std::optional<std::int64_t> frequency = report.frequencyHz;

  report.drain = figuresOf(tally.all, frequency);
  report.withEvents = figuresOf(tally.withEvents, frequency);
  report.withoutEvents = figuresOf(tally.withoutEvents, frequency);
  // Only the two kinds are pooled: figuresFromPools derives the figures of all drains by joining
  // them.
  report.poolWithEvents = poolOf(tally.withEvents, frequency);
  report.poolWithoutEvents = poolOf(tally.withoutEvents, frequency);
  // The exact total is what a merge can add without loss; the double beside it rounds past 2^53.
  report.eventTotalExact = tally.eventTotal;
  report.eventTotal = static_cast<double>(tally.eventTotal);
  report.eventMaxPerLine = tally.eventMax;
  report.linesWithEvents = tally.withEvents.count;

  // Sorted in a copy, as the tally is const. Comparing whole ticks avoids ties made by rounding to
  // ms, and of equal drains the earlier line comes first.
  std::vector<WorstDrain> worst = tally.worst;
  std::sort(worst.begin(), worst.end(), [](const WorstDrain& a, const WorstDrain& b) {
    return a.ticks != b.ticks ? a.ticks > b.ticks : a.line < b.line;
  });
  for (const WorstDrain& drain : worst)
    report.worst.push_back({drain.line, toMs(static_cast<double>(drain.ticks), frequency), drain.events, tally.name});

  forEachBucket(tally.all.histogram, [&](double middle, std::uint64_t count) {
    // Clamped for display, unlike the pools above, so no bar of the histogram lies outside the
    // drain's min and max.
    const double ticks = std::clamp(middle, static_cast<double>(tally.all.min), static_cast<double>(tally.all.max));
    report.histogram.push_back({toMs(ticks, frequency), count});
  });
  // One capture is one run, whatever its length; without lines `runs` stays empty.
  if (report.drain) report.runs.push_back({report.drain->p50, report.drain->p99});
  for (const BlockFigures& block : tally.blocks.figures())
    report.blocks.push_back({toMs(block.p50Ticks, frequency), toMs(block.p99Ticks, frequency)});
  for (const SeriesBin& bin : tally.series.bins())
    report.series.push_back({bin.firstLine, bin.lastLine, toMs(static_cast<double>(bin.min), frequency),
                             toMs(static_cast<double>(bin.max), frequency)});
  report.stalls = stallsOf(tally, frequency);
  return report;
}

const char* unitsName(ComparisonUnits units) {
  switch (units) {
    case ComparisonUnits::kRuns: return "runs";
    case ComparisonUnits::kMachines: return "machines";
    case ComparisonUnits::kPairs: return "pairs";
    case ComparisonUnits::kBlocks: return "blocks";
    case ComparisonUnits::kDuetPairs: return "duet_pairs";
    // Leaves the switch without a default, so that a compiler can warn when a new enumerator has
    // no name.
    case ComparisonUnits::kNone: break;
  }
  return "none";
}

namespace {

/// The machines that both sides hold, matched by name: the baseline's
/// figures and the other's, both in the baseline's order.
std::pair<std::vector<UnitFigures>, std::vector<UnitFigures>> matchedPairs(const CaptureReport& baseline,
                                                                           const CaptureReport& other) {
  std::pair<std::vector<UnitFigures>, std::vector<UnitFigures>> pairs;
  for (const MachineUnit& machine : baseline.machines) {
    const auto match = std::find_if(other.machines.begin(), other.machines.end(),
                                    [&machine](const MachineUnit& candidate) { return candidate.name == machine.name; });
    // A machine on one side only is dropped, so the same index in both lists is the same machine:
    // A, B, C against C, A leaves A and C. The first match is taken, so names need to be unique
    // within a side.
    if (match == other.machines.end()) continue;
    pairs.first.push_back(machine.figures);
    pairs.second.push_back(match->figures);
  }
  return pairs;
}

/// The figures of every machine of `side`.
std::vector<UnitFigures> machineFigures(const CaptureReport& side) {
  std::vector<UnitFigures> figures(side.machines.size());
  std::transform(side.machines.begin(), side.machines.end(), figures.begin(),
                 [](const MachineUnit& machine) { return machine.figures; });
  return figures;
}

/// Each machine's own p50 ratio, and why there is no interval when there
/// is none.
std::string pairsNote(const Comparison& comparison, const CaptureReport& baseline, const CaptureReport& other,
                      const ComparisonSettings& settings) {
  std::string text;
  if (!comparison.result.p50) {
    char level[16];
    (void)std::snprintf(level, sizeof level, "%.4g %%", intervalLevel(settings) * 100);
    text = "too few machines for an interval at " + std::string(level) + " (" +
           std::to_string(comparison.result.baselineUnits) + "): " +
           std::to_string(minimumPairs(intervalLevel(settings))) + " or more are needed; ";
  }
  text += "each machine's p50 ratio:";
  for (const MachineUnit& machine : baseline.machines) {
    const auto match = std::find_if(other.machines.begin(), other.machines.end(),
                                    [&machine](const MachineUnit& candidate) { return candidate.name == machine.name; });
    // Skips what has no partner, as matchedPairs does, and a baseline p50 of 0, which cannot be
    // divided by.
    if (match == other.machines.end() || machine.figures.p50 <= 0) continue;
    char ratio[32];
    (void)std::snprintf(ratio, sizeof ratio, " %.4g", match->figures.p50 / machine.figures.p50);
    text += " " + machine.name + ratio + ",";
  }
  // Drops the comma after the last machine, or the colon when none was listed.
  text.pop_back();
  return text;
}

/// What a reader of a comparison must be told, beside its figures.
std::string comparisonNote(const Comparison& comparison, const CaptureReport& baseline, const CaptureReport& other,
                           const ComparisonSettings& settings) {
  const auto percent = [](double level) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "%.4g %%", level * 100);
    return std::string(text);
  };
  // Relies on `units` and `result` being final. Cases with an interval mostly need no note, but
  // blocks carry their warning either way, and pairs list their ratios. Only kNone goes on below
  // the switch.
  switch (comparison.units) {
    case ComparisonUnits::kRuns:
      if (comparison.result.p50) return {};
      return "too few runs for an interval at " + percent(intervalLevel(settings)) + " (" +
             std::to_string(baseline.runs.size()) + " and " + std::to_string(other.runs.size()) + "): " +
             std::to_string(minimumUnits(intervalLevel(settings))) + " or more of each are needed";
    case ComparisonUnits::kMachines:
      if (comparison.result.p50) return {};
      return "too few machines for an interval at " + percent(intervalLevel(settings)) + " (" +
             std::to_string(baseline.machines.size()) + " and " + std::to_string(other.machines.size()) + "): " +
             std::to_string(minimumUnits(intervalLevel(settings))) + " or more of each are needed";
    case ComparisonUnits::kPairs:
      return pairsNote(comparison, baseline, other, settings);
    case ComparisonUnits::kDuetPairs:
      // Only a sweep makes duets, and it says what they need itself.
      return {};
    case ComparisonUnits::kBlocks:
      return std::string(comparison.result.p50 ? "" : "too few lines for an interval; ") +
             "one run per side: the interval covers the drift within each run, not the variation from one run to "
             "the next, so it cannot tell a change from that; compare several runs of each (--runs, or "
             "pollmeter-sweep)";
    case ComparisonUnits::kNone:
      break;
  }
  if (!baseline.drain || !other.drain) return {};
  // Two single runs would have been compared by blocks, so at least one side has none.
  if (baseline.runs.size() == 1 && other.runs.size() == 1)
    return "a summary written without its blocks (by an older pollmeter-summary): no interval, no verdict";
  return "one side is a single run and the other several: compare several runs of each (--runs, or "
         "pollmeter-sweep)";
}

}  // namespace

std::vector<Comparison> compare(const std::vector<CaptureReport>& captures, ComparisonSettings settings) {
  std::vector<Comparison> comparisons;
  if (captures.empty()) return comparisons;
  // The number of comparisons made together: three captures give 2. The settings are taken by
  // value, so the caller's copy keeps its own family.
  settings.family = std::max<std::size_t>(1, captures.size() - 1);
  const CaptureReport& baseline = captures.front();
  for (std::size_t other = 1; other < captures.size(); ++other) {
    const CaptureReport& capture = captures[other];
    Comparison comparison;
    comparison.baseline = 0;
    comparison.other = other;
    comparison.thresholdPercent = settings.thresholdPercent;
    // With no drains on one side there is nothing to compare: units stay kNone and the p-value
    // stays empty.
    if (baseline.drain && capture.drain) {
      comparison.pValue = mannWhitneyPValue(baseline.histogram, capture.histogram);
      // The order of these branches matters. Machines go before runs because a fleet also holds a
      // run for each capture pooled, and testing runs first would never reach its machines once it
      // has two. Blocks come last, for one run against one. One run against several matches no
      // branch and stays kNone.
      if (!baseline.machines.empty() && !capture.machines.empty() && settings.paired) {
        comparison.units = ComparisonUnits::kPairs;
        const auto [baselineMachines, otherMachines] = matchedPairs(baseline, capture);
        comparison.result = comparePairs(baselineMachines, otherMachines, settings);
      } else if (!baseline.machines.empty() && !capture.machines.empty()) {
        comparison.units = ComparisonUnits::kMachines;
        comparison.result = compareUnits(machineFigures(baseline), machineFigures(capture), settings);
      } else if (baseline.runs.size() >= 2 && capture.runs.size() >= 2) {
        comparison.units = ComparisonUnits::kRuns;
        comparison.result = compareUnits(baseline.runs, capture.runs, settings);
      } else if (baseline.runs.size() == 1 && capture.runs.size() == 1 && !baseline.blocks.empty() &&
                 !capture.blocks.empty()) {
        comparison.units = ComparisonUnits::kBlocks;
        comparison.result = compareUnits(baseline.blocks, capture.blocks, settings);
      }
    }
    // Written last, since the note depends on the units chosen and on whether an interval came
    // out.
    comparison.note = comparisonNote(comparison, baseline, capture, settings);
    comparisons.push_back(std::move(comparison));
  }
  return comparisons;
}
