/*
 * Sums up a capture line by line: counts, drain figures, event totals, the worst drains, two
 * coarse views along the capture, and a reason when no report line was found. Report lines and
 * other lines enter CaptureTally by separate methods, and its parts share one line numbering that
 * starts at 1. The two series keep a fixed number of slots and double the lines each slot spans
 * when a line falls past the end. Tallies of consecutive parts are joined in capture order,
 * because the first error, the cut last line and the stall candidates depend on that order.
 */
#include "model/capture.h"

#include <algorithm>
#include <utility>

#include "model/printable.h"
#include "report/program_texts.h"

namespace {

/// Heap order: the worse drain sorts first, so the heap's front is the
/// least bad kept. Equal drains: the earlier line counts as the worse.
bool worse(const WorstDrain& a, const WorstDrain& b) {
  return a.ticks != b.ticks ? a.ticks > b.ticks : a.line < b.line;
}

}  // namespace

// Minimum and maximum are merged without looking at the counts, so an empty tally must hold values
// that lose both comparisons.
void DrainTally::add(const DrainTally& other) {
  count += other.count;
  min = std::min(min, other.min);
  max = std::max(max, other.max);
  sum += other.sum;
  histogram.add(other.histogram);
}

void TimeSeries::widenTo(int shift) {
  for (; spanShift_ < shift; ++spanShift_) {
    for (std::size_t i = 0; i < kBins / 2; ++i) {
      SeriesBin merged = bins_[2 * i];
      const SeriesBin& next = bins_[2 * i + 1];
      if (merged.firstLine == 0) {
        merged = next;
      } else if (next.firstLine != 0) {
        // The right-hand bin covers later lines, so firstLine stays as it is.
        merged.lastLine = next.lastLine;
        merged.min = std::min(merged.min, next.min);
        merged.max = std::max(merged.max, next.max);
      }
      bins_[i] = merged;
    }
    std::fill(bins_.begin() + kBins / 2, bins_.end(), SeriesBin{});
  }
}

void TimeSeries::addToNewBin(std::uint64_t line, std::int64_t ticks) {
  int shift = spanShift_;
  while (((line - 1) >> shift) >= kBins) ++shift;
  widenTo(shift);
  SeriesBin& bin = bins_[(line - 1) >> spanShift_];
  if (bin.firstLine == 0) {
    bin = {line, line, ticks, ticks};
  } else {
    bin.lastLine = line;
    bin.min = std::min(bin.min, ticks);
    bin.max = std::max(bin.max, ticks);
  }
}

void TimeSeries::add(const TimeSeries& other) {
  // A bin's figures depend only on which lines it spans, so both sides are
  // brought to the same span first.
  TimeSeries widened = other;
  const int shift = std::max(spanShift_, widened.spanShift_);
  widenTo(shift);
  widened.widenTo(shift);
  for (std::size_t i = 0; i < kBins; ++i) {
    SeriesBin& bin = bins_[i];
    const SeriesBin& next = widened.bins_[i];
    // A firstLine of 0 marks an empty bin; taken into the minimum below, it would make a filled
    // bin look empty.
    if (next.firstLine == 0) continue;
    if (bin.firstLine == 0) {
      bin = next;
      continue;
    }
    bin.firstLine = std::min(bin.firstLine, next.firstLine);
    bin.lastLine = std::max(bin.lastLine, next.lastLine);
    bin.min = std::min(bin.min, next.min);
    bin.max = std::max(bin.max, next.max);
  }
}

std::vector<SeriesBin> TimeSeries::bins() const {
  std::vector<SeriesBin> used;
  std::copy_if(bins_.begin(), bins_.end(), std::back_inserter(used),
               [](const SeriesBin& bin) { return bin.firstLine != 0; });
  return used;
}

void BlockSeries::widenTo(int shift) {
  for (; spanShift_ < shift; ++spanShift_) {
    for (std::size_t i = 0; i < kBlocks / 2; ++i) {
      // The block moved from is either overwritten by a later round or reset by the loop over the
      // upper half, so none stays in a moved-from state.
      Block merged = std::move(blocks_[2 * i]);
      merged.lines += blocks_[2 * i + 1].lines;
      merged.histogram.add(blocks_[2 * i + 1].histogram);
      blocks_[i] = std::move(merged);
    }
    for (std::size_t i = kBlocks / 2; i < kBlocks; ++i) blocks_[i] = Block{};
  }
}

void BlockSeries::widenFor(std::uint64_t line) {
  int shift = spanShift_;
  while (((line - 1) >> shift) >= kBlocks) ++shift;
  widenTo(shift);
}

void BlockSeries::add(const BlockSeries& other) {
  BlockSeries widened = other;
  const int shift = std::max(spanShift_, widened.spanShift_);
  widenTo(shift);
  widened.widenTo(shift);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks_[i].lines += widened.blocks_[i].lines;
    blocks_[i].histogram.add(widened.blocks_[i].histogram);
  }
}

std::vector<BlockFigures> BlockSeries::figures() const {
  std::vector<BlockFigures> figures;
  for (const Block& block : blocks_) {
    // Empty blocks have no rank to look up and are dropped, so a position in the result is not a
    // block index.
    if (block.lines == 0) continue;
    figures.push_back({block.lines, block.histogram.valueAtRank(nearestRank(block.lines, 500)),
                       block.histogram.valueAtRank(nearestRank(block.lines, 990))});
  }
  return figures;
}

CaptureTally::CaptureTally(std::string captureName, InvalidLines invalid, std::size_t worstKept,
                           std::optional<std::int64_t> frequency)
    : name(std::move(captureName)), givenFrequency(frequency), invalid_(invalid), worstKept_(worstKept) {
  // The heap grows to its bound with the first lines; reserved only up to a
  // size that any capture is likely to fill.
  worst.reserve(std::min<std::size_t>(worstKept, 1024));
}

void CaptureTally::reportLine(std::uint64_t line, const ReportFields& fields) {
  ++lines;
  all.add(fields.ticks);
  // Comes after all.add, so the histogram and count passed here already include this line.
  stallCandidates.observe(line, fields.ticks, all.histogram, all.count);
  if (fields.events > 0) {
    withEvents.add(fields.ticks);
    eventTotal += static_cast<unsigned __int128>(fields.events);
    eventMax = std::max(eventMax, fields.events);
  } else {
    withoutEvents.add(fields.ticks);
  }
  // Observed with a frequency given too, which the lines must not contradict.
  if (fields.ticks > 0) inference.observe(fields.ticks, fields.milliseconds);
  keepIfWorst({line, fields.ticks, fields.events});
  series.add(line, fields.ticks);
  blocks.add(line, fields.ticks);
}

// Keeps a heap, not a sorted list. With three kept and ticks 9, 7 and 5 held, a drain of 8
// replaces the 5 at the front. A later line that ties with the front is turned away, so the order
// of arrival does not change which drains are kept.
void CaptureTally::keepAmongWorst(const WorstDrain& drain) {
  // With nothing to keep, the heap stays empty and front() below would be undefined.
  if (worstKept_ == 0) return;
  if (worst.size() < worstKept_) {
    worst.push_back(drain);
    std::push_heap(worst.begin(), worst.end(), worse);
  } else if (worse(drain, worst.front())) {
    std::pop_heap(worst.begin(), worst.end(), worse);
    worst.back() = drain;
    std::push_heap(worst.begin(), worst.end(), worse);
  }
}

// `following` must cover later lines, numbered within the whole capture, since the series are
// joined by line position.
void CaptureTally::addFollowing(const CaptureTally& following) {
  lines += following.lines;
  skipped += following.skipped;
  leftOut.add(following.leftOut);
  truncatedLastLine = following.truncatedLastLine;
  inference.add(following.inference);
  all.add(following.all);
  withEvents.add(following.withEvents);
  withoutEvents.add(following.withoutEvents);
  eventTotal += following.eventTotal;
  eventMax = std::max(eventMax, following.eventMax);
  // Nothing is lost by offering only the kept drains, provided the other tally keeps at least as
  // many as this one.
  for (const WorstDrain& drain : following.worst) keepAmongWorst(drain);
  series.add(following.series);
  blocks.add(following.blocks);
  // Needs the joined histogram and count, so it must come after all.add.
  stallCandidates.addFollowing(following.stallCandidates, all.histogram, all.count);
  if (!error_) error_ = following.error_;
}

void LeftOutLines::add(const LeftOutLines& other) {
  heapSummary += other.heapSummary;
  errorReport += other.errorReport;
  // Text and line number are taken over together, and only if the earlier part has none.
  if (firstError.empty()) {
    firstError = other.firstError;
    firstErrorLine = other.firstErrorLine;
  }
}

void CaptureTally::invalidLine(std::uint64_t line, std::string_view text) {
  switch (programTextOf(text)) {
    case ProgramText::kHeapSummary:
      ++leftOut.heapSummary;
      return;
    case ProgramText::kErrorTitle:
      ++leftOut.errorReport;
      if (leftOut.firstError.empty()) {
        leftOut.firstError = printable(text.substr(0, 200));
        leftOut.firstErrorLine = line;
      }
      return;
    case ProgramText::kErrorReport:
      ++leftOut.errorReport;
      return;
    case ProgramText::kNone:
      break;
  }
  ++skipped;
  // Only the first such line sets the error; later ones are still counted. Program texts have
  // returned above and never cause it.
  if (invalid_ == InvalidLines::Fail && !error_)
    error_ = name + ":" + std::to_string(line) + ": not a report line: " + printable(text);
}

CaptureStart captureStartOf(std::string_view bytes) {
  CaptureStart start;
  start.bytes = bytes.size();
  start.utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  start.lineFeed = bytes.find('\n') != std::string_view::npos;
  start.carriageReturn = bytes.find('\r') != std::string_view::npos;
  start.nul = bytes.find('\0') != std::string_view::npos;
  // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and UTF-8
  // text would pass for control bytes.
  start.control = std::any_of(bytes.begin(), bytes.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t' && c != '\r' && c != '\n') || byte == 0x7F;
  });
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const std::size_t content = bytes.find_first_not_of(" \t\r\n");
  start.firstContent = content == std::string_view::npos ? '\0' : bytes[content];
  return start;
}

// Meant for a tally without report lines, which is not checked here. The first matching reason
// wins, so causes in the bytes come before their effects in the counts.
std::string whyNoReportLine(const CaptureTally& tally, const CaptureStart& start) {
  if (start.bytes == 0) return "it is empty";
  // Tested before control bytes, because a NUL sets both flags. UTF-16 with its mark is exempt, as
  // its ASCII characters contain NUL bytes.
  if (start.nul && !start.utf16) return "it holds NUL bytes: binary data, or UTF-16 without a byte-order mark";
  if (start.control && !start.utf16) return "it holds control bytes: binary data, not text";
  if (!start.lineFeed && start.carriageReturn)
    return "its lines end in CR alone, which is no line end here: convert them to LF or CR LF";
  if (tally.skipped > 0)
    return "none of its non-blank lines is a report line: " + std::to_string(tally.skipped) + " skipped (--skip-invalid)";
  if (tally.leftOut.heapSummary + tally.leftOut.errorReport > 0)
    return "it holds only the programs' own texts on standard error, left out";
  if (start.firstContent == '[') return "it starts as a JSON array; a summary written by --json is an object";
  if (tally.truncatedLastLine && !start.lineFeed) return "it holds no line end at all";
  if (tally.truncatedLastLine) return "its one non-blank line has no line end: a capture cut short";
  return "it holds only blank lines";
}

