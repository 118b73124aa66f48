// Stalls: lines whose drain stands far above the capture's median, chosen
// while the capture streams past in a bounded record, confirmed against the
// final median, and the periods at which they recur.
//
// A free-running probe reports a stall only when one of its 250 ms period
// boundaries falls into it, so a stall that recurs shows as lines at a
// regular spacing with some of them missing: the gaps between the stalls
// seen are whole multiples of the period, give or take the tolerance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/histogram.h"

/// A line is a stall when its drain is at least this many times the
/// capture's median (p50) drain.
inline constexpr double kStallFactor = 100;

/// Milliseconds between two report lines of the free-running probe: one line
/// per period of SDL's tick counter. A line's time is its number times this.
inline constexpr double kLineMs = 250;

/// A stall seen: its line in the capture (from 1) and its drain.
struct StallLine {
  std::uint64_t line;
  std::int64_t ticks;
};

/// The lines of one capture that may be stalls, chosen while it is read:
/// those at or above a quarter of the stall bar at the median so far (the
/// median may still fall), in line order, at most kKept of them. When the
/// record is full, those below the bar at the median so far are let go; when
/// that frees too little, no more are taken (`complete` turns false).
class StallCandidates {
 public:
  /// Lines held at most: 16 KiB.
  static constexpr std::size_t kKept = 1024;
  /// How far the median may fall after a stall went by, and the stall still
  /// be found: candidates stand at kStallFactor / kSlack times the median so far.
  static constexpr double kSlack = 4;

  /// Takes line `line` of `ticks`, `all` being the histogram of every drain
  /// so far, this one included, and `count` their number.
  void observe(std::uint64_t line, std::int64_t ticks, const TickHistogram& all, std::uint64_t count) {
    if (static_cast<double>(ticks) >= bar_ && complete_) keep({line, ticks}, all, count);
    // The median is looked up at 1, 2, 4 ... 65536 lines and every 65536
    // lines after: often while it settles, rarely once it has.
    if ((count & (count - 1)) == 0 || (count & 0xFFFF) == 0) refresh(all, count);
  }

  /// Adds the candidates of the lines that follow these (a later part of
  /// the same capture), as far as the record holds them; `all` and `count`
  /// are those of both parts, for the pruning of a full record.
  void addFollowing(const StallCandidates& following, const TickHistogram& all, std::uint64_t count);

  /// The candidates in line order.
  const std::vector<StallLine>& lines() const { return lines_; }
  /// False when a candidate was not kept: later stalls may be missing.
  bool complete() const { return complete_; }

 private:
  void keep(const StallLine& line, const TickHistogram& all, std::uint64_t count);
  void refresh(const TickHistogram& all, std::uint64_t count);

  std::vector<StallLine> lines_;
  double bar_ = 0;  ///< ticks: the stall bar at the median so far, over kSlack
  bool complete_ = true;
};

/// The nearest-rank median (ticks) of the `count` drains of `histogram`: the
/// middle of its bucket, within 0.05 %.
double medianTicks(const TickHistogram& histogram, std::uint64_t count);

/// The number of drains of `histogram` whose bucket's middle lies at or
/// above `bar` ticks: the stalls, each judged by its bucket (within 0.05 %).
std::uint64_t countAtOrAbove(const TickHistogram& histogram, double bar);

/// True when `ticks` is a stall at `bar`, judged by its bucket's middle as
/// countAtOrAbove judges it.
bool atOrAbove(std::int64_t ticks, double bar);

/// A stall as a report holds it.
struct StallFigure {
  std::uint64_t line;
  double drainMs;
};

/// Stalls that recur at a period.
struct StallPattern {
  double periodLines;       ///< lines between two stalls, > 1
  double typicalMs;         ///< the median drain of the stalls that fit
  std::uint64_t seen;       ///< the stalls that fit the period
  std::uint64_t firstLine;  ///< the first and last of them
  std::uint64_t lastLine;
  std::string source;       ///< in a merge, the capture it was found in; else empty
};

/// How close a stall must lie to the period's grid (the lines a whole number
/// of periods apart, fitted by least squares to the stalls that fit): this
/// many lines (125 ms) either side, so that a stall fits on the line nearest
/// to its grid point. A stall shorter than a line shows on the first line
/// after it starts, up to its length later: stalls up to about 200 ms with a
/// few tens of ms of jitter fit.
inline constexpr double kPeriodTolerance = 0.5;
/// The shortest period looked for, in lines (0.5 s).
inline constexpr double kShortestPeriod = 2;
/// Patterns looked for in one capture at most.
inline constexpr std::size_t kMostPatterns = 3;
/// Stalls a report keeps, its first ones; the periods are found in these.
inline constexpr std::size_t kStallsKept = 256;
/// Patterns a merge keeps, those of its first captures.
inline constexpr std::size_t kMostMergedPatterns = 32;

/// The periods at which `stalls` (in line order) recur, most evident first.
/// A period is taken when at least four stalls of like size (within a factor
/// of 3 of each other) fit it and the chance that as many of the stalls of
/// that size would fit so well by accident, times the number of periods
/// tried, is below 1 in 10 000; its stalls are then set aside and the rest searched
/// again, kMostPatterns times at most.
std::vector<StallPattern> recurringStalls(const std::vector<StallFigure>& stalls);

/// A capture's stalls as a report holds them, in ms.
struct StallFigures {
  /// kStallFactor times the p50: the least drain of a stall; none in a
  /// merge, whose captures each have their own, and without lines.
  std::optional<double> barMs;
  std::uint64_t count = 0;          ///< the lines at or above the bar
  std::vector<StallFigure> kept;    ///< the first of them, kStallsKept at most, in line order
  std::vector<StallPattern> patterns;
};
