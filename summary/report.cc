/*
 * Turns the raw tick counts of a read capture into a report in milliseconds, and sets several
 * reports against the first. reportOf settles the frequency first, because each later conversion
 * goes through toMs with it; quantiles come from the tally's histogram by rank. Its non-empty
 * buckets are copied into the report as value and count pairs, which compare later hands to the
 * significance test. The tally is only read, so a report can be taken while a capture is still
 * being fed.
 */
#include "summary/report.h"

#include <algorithm>
#include <cmath>

namespace {

/// Ticks to ms at `frequency` Hz; with no frequency every drain is 0 ticks.
double toMs(double ticks, std::optional<std::int64_t> frequency) {
  return frequency ? ticks / static_cast<double>(*frequency) * 1000.0 : 0.0;
}

/// Nearest rank of the `thousandths`/1000 quantile of `count` values.
std::uint64_t nearestRank(std::uint64_t count, std::uint64_t thousandths) {
  // The product is formed in 128 bits, as a count near the 64-bit limit times 999 would wrap.
  const auto product = static_cast<unsigned __int128>(count) * thousandths;
  // Adding 999 rounds the division up: the median of 5 values gives (2500 + 999) / 1000 = rank 3.
  return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((product + 999) / 1000));
}

std::optional<DrainFigures> figuresOf(const DrainTally& tally, std::optional<std::int64_t> frequency) {
  if (tally.count == 0) return std::nullopt;
  auto at = [&](std::uint64_t thousandths) {
    const std::uint64_t rank = nearestRank(tally.count, thousandths);
    // The first and last rank are the exact extremes, not a bucket's middle.
    if (rank == tally.count) return toMs(static_cast<double>(tally.max), frequency);
    if (rank == 1) return toMs(static_cast<double>(tally.min), frequency);
    const double ticks = tally.histogram.valueAtRank(rank);
    // A bucket's value can lie outside what was measured, so it is held between the exact
    // extremes.
    return toMs(std::clamp(ticks, static_cast<double>(tally.min), static_cast<double>(tally.max)), frequency);
  };
  return DrainFigures{toMs(static_cast<double>(tally.min), frequency),
                      at(500),
                      at(900),
                      at(990),
                      at(999),
                      toMs(static_cast<double>(tally.max), frequency),
                      toMs(static_cast<double>(tally.sum) / static_cast<double>(tally.count), frequency)};
}

}  // namespace

std::optional<CaptureReport> reportOf(const CaptureTally& tally, std::string& error) {
  CaptureReport report;
  report.name = tally.name;
  report.lines = tally.lines;
  report.skipped = tally.skipped;
  report.truncatedLastLine = tally.truncatedLastLine;
  // A given frequency wins without the inference being asked, even where its lines would not fit.
  if (tally.givenFrequency) {
    report.frequencyHz = tally.givenFrequency;
  } else if (!tally.inference.fits()) {
    error = tally.name +
            ": no counter frequency fits every line's milliseconds; give the frequency with --frequency HZ";
    return std::nullopt;
  } else {
    // The answer may be empty although the lines fit; the report still comes, with its times as 0.
    report.frequencyHz = tally.inference.answer();
    report.frequencyInferred = report.frequencyHz.has_value();
  }
  const std::optional<std::int64_t> frequency = report.frequencyHz;

  report.drain = figuresOf(tally.all, frequency);
  report.withEvents = figuresOf(tally.withEvents, frequency);
  report.withoutEvents = figuresOf(tally.withoutEvents, frequency);
  report.eventTotal = static_cast<double>(tally.eventTotal);
  report.eventMaxPerLine = tally.eventMax;
  report.linesWithEvents = tally.withEvents.count;

  std::vector<WorstDrain> worst = tally.worst;
  std::sort(worst.begin(), worst.end(), [](const WorstDrain& a, const WorstDrain& b) {
    // Equal drains go by line number, which keeps the order the same from run to run.
    return a.ticks != b.ticks ? a.ticks > b.ticks : a.line < b.line;
  });
  for (const WorstDrain& drain : worst)
    report.worst.push_back({drain.line, toMs(static_cast<double>(drain.ticks), frequency), drain.events});

  const TickHistogram& histogram = tally.all.histogram;
  for (std::size_t index = 0; index < TickHistogram::bucketCount(); ++index) {
    if (histogram.groupEmpty(index)) {
      // Skips an empty group; one less than its size, since the loop's own increment adds the last
      // step.
      index += (std::size_t{1} << TickHistogram::kSubBucketBits) - 1;
      continue;
    }
    if (histogram.count(index) == 0) continue;
    const double middle = static_cast<double>(TickHistogram::lowest(index)) / 2 +
                          static_cast<double>(TickHistogram::highest(index)) / 2;
    // A bucket from 992 to 1007 holding only 1000 has the middle 999.5, which the clamp brings
    // back to 1000.
    const double ticks = std::clamp(middle, static_cast<double>(tally.all.min), static_cast<double>(tally.all.max));
    report.histogram.push_back({toMs(ticks, frequency), histogram.count(index)});
  }
  for (const SeriesBin& bin : tally.series.bins())
    report.series.push_back({bin.firstLine, bin.lastLine, toMs(static_cast<double>(bin.min), frequency),
                             toMs(static_cast<double>(bin.max), frequency)});
  return report;
}

std::vector<Comparison> compare(const std::vector<CaptureReport>& captures) {
  std::vector<Comparison> comparisons;
  if (captures.empty()) return comparisons;
  const CaptureReport& baseline = captures.front();
  for (std::size_t other = 1; other < captures.size(); ++other) {
    const CaptureReport& capture = captures[other];
    // These values stand when either side has no drains: a p-value of 1.0 cannot pass the test
    // below.
    Comparison comparison{0, other, std::nullopt, std::nullopt, 1.0, "no clear difference"};
    if (baseline.drain && capture.drain) {
      // A baseline of 0 gives no ratio, and without a p50 ratio the verdict stays as it is.
      if (baseline.drain->p50 > 0) comparison.p50Ratio = capture.drain->p50 / baseline.drain->p50;
      if (baseline.drain->p99 > 0) comparison.p99Ratio = capture.drain->p99 / baseline.drain->p99;
      comparison.pValue = mannWhitneyPValue(baseline.histogram, capture.histogram);
    }
    // A verdict needs both significance and a shift of at least 2% in the median: 10 ms against
    // 10.3 ms is 1.03, "slower" if p is below 0.05, while 1.01 changes nothing. The p99 ratio has
    // no say.
    if (comparison.pValue < 0.05 && comparison.p50Ratio) {
      if (*comparison.p50Ratio >= 1.02) comparison.verdict = "slower";
      else if (*comparison.p50Ratio <= 0.98) comparison.verdict = "faster";
    }
    comparisons.push_back(std::move(comparison));
  }
  return comparisons;
}
