// A capture's figures in milliseconds, ready to print, and the comparison of
// captures. Built from a tally at the end of its input, or read back from a
// JSON document that this program wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/capture.h"
#include "model/comparison.h"
#include "model/mann_whitney.h"
#include "model/stalls.h"

/// Drain times of one kind, in ms. Percentiles are nearest-rank, within
/// 0.05 % of the exact value; min, max and mean are exact.
struct DrainFigures {
  double min;
  double p50;
  double p90;
  double p99;
  double p999;
  double max;
  double mean;
};

/// The smallest and largest drain (ms) of lines firstLine..lastLine.
struct SeriesPoint {
  std::uint64_t firstLine;
  std::uint64_t lastLine;
  double min;
  double max;
};

/// One of the worst drains in ms.
struct WorstFigure {
  std::uint64_t line;
  double drainMs;
  std::int64_t events;
  std::string source;  ///< the capture that holds the line
};

/// One kind of drain as a merge pools it with the same kind of other
/// captures: exact extremes and sums, and the histogram in ms.
struct DrainPool {
  std::uint64_t count = 0;
  double minMs = 0;  ///< meaningful when count > 0
  double maxMs = 0;
  double sumMs = 0;  ///< sum of the drains' ms, each as toMs gives it
  /// Sum of the drains' ticks; none once drains of other frequencies pooled.
  std::optional<unsigned __int128> sumTicks = 0;
  /// Every bucket's middle (ms, not clamped to the extremes) and count, in
  /// value order; the buckets of one frequency have the same middles in
  /// every capture.
  std::vector<WeightedValue> histogram;
};

/// One machine of a fleet: a capture or a summary counted as one unit, by
/// its own figures (ms).
struct MachineUnit {
  std::string name;  ///< its file's name without the extension
  UnitFigures figures;
};

struct CaptureReport {
  std::string name;
  std::uint64_t lines = 0;
  std::uint64_t skipped = 0;
  LeftOutLines leftOut;  ///< the programs' own texts, left out of the figures
  bool truncatedLastLine = false;
  std::optional<std::int64_t> frequencyHz;  ///< none when no line has a drain above 0 ticks
  bool frequencyInferred = false;
  std::optional<DrainFigures> drain;  ///< none for a capture without lines
  std::optional<DrainFigures> withEvents;
  std::optional<DrainFigures> withoutEvents;
  double eventTotal = 0;  ///< exact up to 2^53
  std::int64_t eventMaxPerLine = 0;
  std::uint64_t linesWithEvents = 0;
  std::vector<WorstFigure> worst;         ///< worst first
  std::vector<WeightedValue> histogram;   ///< every drain's bucket middle (ms), in value order
  std::vector<SeriesPoint> series;        ///< in line order
  /// What a merge needs, by kind: none for a summary written before merges.
  std::optional<DrainPool> poolWithEvents;
  std::optional<DrainPool> poolWithoutEvents;
  unsigned __int128 eventTotalExact = 0;
  bool frequencyMixed = false;  ///< a merge of captures of different counter frequencies
  /// Each run's figures (ms): one for a capture, one per capture pooled
  /// into a merge; empty only for a summary without lines.
  std::vector<UnitFigures> runs;
  /// The figures (ms) of the blocks of consecutive lines of a single run;
  /// empty for a merge, and for a summary written before blocks were kept.
  std::vector<UnitFigures> blocks;
  /// Where each run pooled into a merge starts in `series` (a line, from 1),
  /// in order; empty for a single capture and for a summary read back.
  std::vector<std::uint64_t> runStarts;
  /// A fleet (--machines): one per capture pooled, in the order given; empty
  /// otherwise.
  std::vector<MachineUnit> machines;
  /// The lines far above the median and the periods they recur at; none
  /// for a summary written before stalls were found.
  std::optional<StallFigures> stalls;
};

/// The figures of a finished tally; nullopt with `error` set when no
/// counter frequency fits all its lines.
std::optional<CaptureReport> reportOf(const CaptureTally& tally, std::string& error);

/// The pool of the drains of both `a` and `b`.
DrainPool pooled(const DrainPool& a, const DrainPool& b);

/// The figures of the merged pools, recomputed into `report`: drain
/// figures, events, histogram. Same frequency as one capture: the figures of
/// one capture holding all the lines.
void figuresFromPools(CaptureReport& report);

/// What a comparison takes as its independent units.
enum class ComparisonUnits {
  kRuns,    ///< each side's runs: several on each side
  kMachines,  ///< each side's machines (fleets), each one unit
  kPairs,   ///< the same machines on both sides, each compared with itself
  kBlocks,  ///< the blocks of one run on each side: blind to drift from run to run
  kDuetPairs,  ///< a sweep's duets, two swapped in their cores to a pair, each pair one ratio
  kNone,    ///< neither: a side has no lines, or no blocks and a single run
};

/// Each capture after the first compared with the first.
struct Comparison {
  std::size_t baseline = 0;
  std::size_t other = 0;
  ComparisonUnits units = ComparisonUnits::kNone;
  UnitComparison result;           ///< the ratios' intervals and the verdict
  std::optional<double> pValue;    ///< line-level two-sided Mann-Whitney U; informative only: lines are not independent
  std::string note;                ///< what the reader must know of this comparison; empty when nothing
  double thresholdPercent = kDefaultThresholdPercent;  ///< the noise threshold the verdict was made at
  /// kDuetPairs: how much slower (%) a run on the duets' second CPU read
  /// than one on the first, both orders averaged so that the variant's own
  /// difference cancels; none without a pair.
  std::optional<double> coreDifferencePercent;
  /// kDuetPairs: the correlation (-1 to 1) of the two runs' log p50s within
  /// a duet, each centred on its side's mean at its core; none with fewer
  /// than three duets or no spread.
  std::optional<double> duetCorrelation;
};

/// Each capture after the first compared with the first, the family of
/// comparisons held at settings.level (settings.family is set here).
std::vector<Comparison> compare(const std::vector<CaptureReport>& captures, ComparisonSettings settings = {});

/// "runs", "machines", "pairs", "blocks", "duet_pairs" or "none".
const char* unitsName(ComparisonUnits units);
