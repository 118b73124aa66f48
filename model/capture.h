// One capture summed up as it is read: counts, exact extremes and sums, tick
// histograms, the worst drains, a coarse time series and the frequency
// inference. Its size does not depend on the capture's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/capture_reader.h"
#include "model/frequency.h"
#include "model/histogram.h"
#include "model/stalls.h"

/// Drains of one kind (all, with events, without), in ticks.
struct DrainTally {
  std::uint64_t count = 0;
  std::int64_t min = INT64_MAX;
  std::int64_t max = 0;
  unsigned __int128 sum = 0;
  TickHistogram histogram;

  void add(std::int64_t ticks) {
    ++count;
    min = ticks < min ? ticks : min;
    max = ticks > max ? ticks : max;
    sum += static_cast<unsigned __int128>(ticks);
    histogram.add(ticks);
  }
  void add(const DrainTally& other);
};

/// One of the worst drains: ticks and, after conversion, milliseconds.
struct WorstDrain {
  std::uint64_t line;  ///< line number in the capture, from 1
  std::int64_t ticks;
  std::int64_t events;
};

/// The smallest and largest drain (ticks) of a run of consecutive lines.
struct SeriesBin {
  std::uint64_t firstLine = 0;  ///< 0: the bin is empty
  std::uint64_t lastLine = 0;
  std::int64_t min = 0;
  std::int64_t max = 0;
};

/// Drains over the run in at most kBins bins of equal line spans, which
/// merge pairwise when the run outgrows them.
class TimeSeries {
 public:
  static constexpr std::size_t kBins = 1024;
  TimeSeries() : bins_(kBins) {}
  void add(std::uint64_t line, std::int64_t ticks) {
    const std::uint64_t index = (line - 1) >> spanShift_;
    if (index >= kBins || bins_[index].firstLine == 0) {
      addToNewBin(line, ticks);
      return;
    }
    SeriesBin& bin = bins_[index];
    bin.lastLine = line;
    bin.min = ticks < bin.min ? ticks : bin.min;
    bin.max = ticks > bin.max ? ticks : bin.max;
  }
  /// Adds the drains of `other`, as if they had been added here.
  void add(const TimeSeries& other);
  /// The bins in line order, empty ones left out.
  std::vector<SeriesBin> bins() const;

 private:
  void addToNewBin(std::uint64_t line, std::int64_t ticks);
  /// Merges pairs of bins until each spans 2^shift lines.
  void widenTo(int shift);

  std::vector<SeriesBin> bins_;
  int spanShift_ = 0;  ///< 2^spanShift_ lines per bin
};

/// One block's drains: its lines and the nearest-rank p50 and p99 of its
/// ticks (bucket middles, within 0.05 %).
struct BlockFigures {
  std::uint64_t lines;
  double p50Ticks;
  double p99Ticks;
};

/// Drains in at most kBlocks blocks of consecutive lines of equal spans (at
/// least kShortestSpan lines), which merge pairwise when the capture
/// outgrows them: the units of a comparison of one capture with another,
/// so that drift within a capture shows as variation between its blocks.
class BlockSeries {
 public:
  static constexpr std::size_t kBlocks = 64;
  /// 8 lines: 2 s of the free-running probe.
  static constexpr int kShortestSpanShift = 3;

  BlockSeries() : blocks_(kBlocks) {}
  void add(std::uint64_t line, std::int64_t ticks) {
    const std::uint64_t index = (line - 1) >> spanShift_;
    if (index >= kBlocks) widenFor(line);
    Block& block = blocks_[(line - 1) >> spanShift_];
    ++block.lines;
    block.histogram.add(ticks);
  }
  /// Adds the drains of `other`, as if they had been added here.
  void add(const BlockSeries& other);
  /// The blocks that hold lines, in line order.
  std::vector<BlockFigures> figures() const;

 private:
  struct Block {
    std::uint64_t lines = 0;
    TickHistogram histogram;
  };
  void widenFor(std::uint64_t line);
  void widenTo(int shift);

  std::vector<Block> blocks_;
  int spanShift_ = kShortestSpanShift;
};

/// What to do with lines that are not report lines.
enum class InvalidLines { Fail, Skip };

/// The lines of the programs' own texts on standard error (a capture made
/// with 2>&1), left out of the figures instead of failing the capture.
struct LeftOutLines {
  std::uint64_t heapSummary = 0;  ///< lines of heap-use summaries
  std::uint64_t errorReport = 0;  ///< lines of run-time error reports
  /// The first run-time error report's first line ("Runtime error 215 at
  /// $..."), at most 200 bytes; empty for none.
  std::string firstError;
  std::uint64_t firstErrorLine = 0;  ///< its line in the capture; 0 in a merge or for none

  /// Adds `other`'s, which come after these (later lines, or a later run).
  void add(const LeftOutLines& other);
};

/// A capture being read; hand it to a CaptureReader.
class CaptureTally final : public LineSink {
 public:
  /// `worst`: how many of the worst drains to keep; `frequency`: the
  /// counter frequency in Hz when given, else inferred.
  CaptureTally(std::string captureName, InvalidLines invalid, std::size_t worstKept,
               std::optional<std::int64_t> frequency);

  void reportLine(std::uint64_t line, const ReportFields& fields) override;
  void invalidLine(std::uint64_t line, std::string_view text) override;

  /// Adds the tally of the lines that follow this one's in the same capture
  /// (read with the same settings), as if they had been read here.
  void addFollowing(const CaptureTally& following);

  /// The first invalid line as "NAME:LINE: not a report line: TEXT", when
  /// invalid lines fail the capture.
  const std::optional<std::string>& error() const { return error_; }

  std::string name;
  std::uint64_t lines = 0;
  std::uint64_t skipped = 0;
  LeftOutLines leftOut;
  bool truncatedLastLine = false;
  std::optional<std::int64_t> givenFrequency;
  FrequencyInference inference;
  DrainTally all;
  DrainTally withEvents;
  DrainTally withoutEvents;
  unsigned __int128 eventTotal = 0;
  std::int64_t eventMax = 0;
  /// Kept as a heap whose front is the least bad of them.
  std::vector<WorstDrain> worst;
  TimeSeries series;
  BlockSeries blocks;
  StallCandidates stallCandidates;

 private:
  void keepIfWorst(const WorstDrain& drain) {
    // Most drains are no worse than the least bad one kept.
    if (worst.size() == worstKept_ && (worstKept_ == 0 || drain.ticks < worst.front().ticks)) return;
    keepAmongWorst(drain);
  }
  void keepAmongWorst(const WorstDrain& drain);

  InvalidLines invalid_;
  std::size_t worstKept_;
  std::optional<std::string> error_;
};

/// What the first bytes of a capture show (the first piece read, up to its
/// first byte that is not white space): enough to say what a capture without
/// a report line may be instead.
struct CaptureStart {
  std::uint64_t bytes = 0;
  bool utf16 = false;           ///< it starts with a UTF-16 byte-order mark
  bool lineFeed = false;
  bool carriageReturn = false;
  bool nul = false;
  bool control = false;         ///< a control byte other than tab, CR and LF, as text has none
  char firstContent = 0;        ///< the first byte that is not white space; 0 for none
};

/// The CaptureStart of a capture whose first bytes are `bytes`.
CaptureStart captureStartOf(std::string_view bytes);

/// What a capture that gave `tally` no report line may be, judged by its
/// tally and its first bytes: "its lines end in CR alone, ...".
std::string whyNoReportLine(const CaptureTally& tally, const CaptureStart& start);
