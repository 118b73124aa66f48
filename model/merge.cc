#include "model/merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "model/capture.h"

CaptureMerge::CaptureMerge(std::size_t worstKept) : worstKept_(worstKept) {
  pool_.name = "merged";
  pool_.poolWithEvents = DrainPool{};
  pool_.poolWithoutEvents = DrainPool{};
  pool_.frequencyInferred = true;
  // Each capture's stalls stand against its own median: the merge counts
  // them and keeps their patterns, each with its capture, not their lines.
  pool_.stalls = StallFigures{};
}

bool CaptureMerge::add(const CaptureReport& capture, std::string& error) {
  if (!capture.poolWithEvents || !capture.poolWithoutEvents) {
    error = capture.name + ": a summary without what a merge needs; write it again with this version's --json";
    return false;
  }
  // Counts beyond 64 bits and sums beyond 128 are no capture's.
  const auto fits = [](const std::optional<DrainPool>& pool, const DrainPool& more) {
    const bool ticks = !pool->sumTicks || !more.sumTicks || *pool->sumTicks <= ~static_cast<unsigned __int128>(0) - *more.sumTicks;
    return ticks && std::isfinite(pool->sumMs + more.sumMs);
  };
  if (pool_.lines > UINT64_MAX - capture.lines || pool_.skipped > UINT64_MAX - capture.skipped ||
      pool_.eventTotalExact > ~static_cast<unsigned __int128>(0) - capture.eventTotalExact ||
      !fits(pool_.poolWithEvents, *capture.poolWithEvents) || !fits(pool_.poolWithoutEvents, *capture.poolWithoutEvents)) {
    error = capture.name + ": its counts and the others' together overflow";
    return false;
  }
  // A capture without a frequency has no lines, or only drains of 0 ticks,
  // which are 0 ms at any frequency.
  DrainPool with = *capture.poolWithEvents;
  DrainPool without = *capture.poolWithoutEvents;
  if (capture.frequencyMixed || (capture.frequencyHz && frequencyKnown_ && capture.frequencyHz != pool_.frequencyHz)) {
    // Ticks of different counters do not add up; milliseconds do.
    pool_.frequencyMixed = true;
    pool_.frequencyHz.reset();
    pool_.frequencyInferred = false;
  } else if (capture.frequencyHz && !pool_.frequencyMixed) {
    pool_.frequencyHz = capture.frequencyHz;
    pool_.frequencyInferred = pool_.frequencyInferred && capture.frequencyInferred;
    frequencyKnown_ = true;
  }
  if (pool_.frequencyMixed) {
    with.sumTicks.reset();
    without.sumTicks.reset();
  }
  pool_.poolWithEvents = pooled(*pool_.poolWithEvents, with);
  pool_.poolWithoutEvents = pooled(*pool_.poolWithoutEvents, without);
  if (pool_.frequencyMixed) {
    pool_.poolWithEvents->sumTicks.reset();
    pool_.poolWithoutEvents->sumTicks.reset();
  }

  // Each capture is a run, or brings the runs it pooled; a summary written
  // before runs were kept is one run of its own figures.
  if (!capture.runs.empty()) pool_.runs.insert(pool_.runs.end(), capture.runs.begin(), capture.runs.end());
  else if (capture.drain) pool_.runs.push_back({capture.drain->p50, capture.drain->p99});
  // Blocks are the units of one run only.
  pool_.blocks = pool_.lines == 0 && pool_.runs.size() <= 1 ? capture.blocks : std::vector<UnitFigures>();

  pool_.lines += capture.lines;
  pool_.skipped += capture.skipped;
  pool_.leftOut.add(capture.leftOut);
  // A line number names a line of one capture, not of the pool.
  pool_.leftOut.firstErrorLine = 0;
  pool_.truncatedLastLine = pool_.truncatedLastLine || capture.truncatedLastLine;
  pool_.eventTotalExact += capture.eventTotalExact;
  pool_.eventMaxPerLine = std::max(pool_.eventMaxPerLine, capture.eventMaxPerLine);

  if (!capture.stalls) {
    // A summary written before stalls were found: the merge's count is unknown.
    pool_.stalls.reset();
  } else if (pool_.stalls) {
    pool_.stalls->count += capture.stalls->count;
    for (StallPattern pattern : capture.stalls->patterns) {
      if (pool_.stalls->patterns.size() == kMostMergedPatterns) break;
      if (pattern.source.empty()) pattern.source = capture.name;
      pool_.stalls->patterns.push_back(std::move(pattern));
    }
  }

  // Worst first; of equal drains the one of the earlier capture, then of the
  // earlier line, as in one capture that held them in this order.
  const auto kept = static_cast<std::ptrdiff_t>(pool_.worst.size());
  for (WorstFigure drain : capture.worst) {
    if (drain.source.empty()) drain.source = capture.name;
    pool_.worst.push_back(std::move(drain));
  }
  std::inplace_merge(pool_.worst.begin(), pool_.worst.begin() + kept, pool_.worst.end(),
                     [](const WorstFigure& a, const WorstFigure& b) { return a.drainMs > b.drainMs; });
  if (pool_.worst.size() > worstKept_) pool_.worst.resize(worstKept_);

  // A merged capture brings where its runs start; another is one run.
  for (const std::uint64_t start : capture.runStarts) pool_.runStarts.push_back(linesBefore_ + start);
  if (capture.runStarts.empty() && capture.drain) pool_.runStarts.push_back(linesBefore_ + 1);

  // The time series puts the captures one after another; neighbouring
  // points merge once there are more than one capture would have.
  std::uint64_t last = 0;
  for (SeriesPoint point : capture.series) {
    last = std::max(last, point.lastLine);
    point.firstLine += linesBefore_;
    point.lastLine += linesBefore_;
    pool_.series.push_back(point);
  }
  linesBefore_ += last;
  while (pool_.series.size() > TimeSeries::kBins) {
    std::vector<SeriesPoint> halved;
    for (std::size_t i = 0; i < pool_.series.size(); i += 2) {
      SeriesPoint point = pool_.series[i];
      if (i + 1 < pool_.series.size()) {
        const SeriesPoint& next = pool_.series[i + 1];
        point.lastLine = next.lastLine;
        point.min = std::min(point.min, next.min);
        point.max = std::max(point.max, next.max);
      }
      halved.push_back(point);
    }
    pool_.series = std::move(halved);
  }
  return true;
}

CaptureReport CaptureMerge::result() const {
  CaptureReport merged = pool_;
  if (!frequencyKnown_) merged.frequencyInferred = false;
  figuresFromPools(merged);
  return merged;
}
