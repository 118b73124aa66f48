/*
 * Writes a header and one row per capture, built from the same groups in the same order: the
 * capture's own cells, the comparison's, then the sweep's. Each group after the name begins with
 * its own comma, so groups are simply appended. A missing figure leaves empty cells rather than
 * fewer cells, which keeps the rows aligned with the header. A column added to the header
 * therefore needs its cell at the same place in the matching cells function.
 */
#include "formats/csv.h"

#include <algorithm>

#include "formats/texts.h"

namespace {

/// The kinds of drain figures, each a group of columns, and the figures of
/// each group.
constexpr const char* kDrainKinds[] = {"drain", "drain_with_events", "drain_without_events"};
constexpr const char* kFigureNames[] = {"min", "p50", "p90", "p99", "p999", "max", "mean"};
// Must keep the order of kFigureNames: the header walks the names and the rows walk these members,
// and only position ties the two together.
constexpr double DrainFigures::*kFigures[] = {&DrainFigures::min, &DrainFigures::p50,  &DrainFigures::p90,
                                              &DrainFigures::p99, &DrainFigures::p999, &DrainFigures::max,
                                              &DrainFigures::mean};

/// The comparison's columns, empty for a capture compared with nothing.
constexpr const char* kComparisonColumns =
    ",units,baseline_units,other_units,p50_ratio,p50_ratio_lower,p50_ratio_upper,p99_ratio,p99_ratio_lower,"
    "p99_ratio_upper,interval_level,within_threshold,lines_p_value,verdict";
// One comma for each name in kComparisonColumns; with a different number, the sweep's cells after
// it would land under the wrong headings.
constexpr const char* kNoComparison = ",,,,,,,,,,,,,";

/// A sweep's columns of each variant.
constexpr const char* kSweepColumns = ",runs_measured,rounds_p_value,unstable";

// Quotes only a text that holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b,c becomes "a""b,c".
std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string exactOrEmpty(const std::optional<double>& value) { return value ? exact(*value) : ""; }

std::string flag(bool value) { return value ? "true" : "false"; }

std::string header(std::size_t worstColumns, bool sweep) {
  std::string text = "name,lines,skipped,truncated_last_line,frequency_hz,frequency_inferred";
  for (const char* kind : kDrainKinds)
    for (const char* figure : kFigureNames) text += std::string(",") + kind + "_" + figure + "_ms";
  text += ",events_total,events_max_per_line,lines_with_events";
  // Numbered from 1: with worstColumns 2 the groups run from worst_1_line to worst_2_events, and
  // with 0 there are none.
  for (std::size_t i = 1; i <= worstColumns; ++i) {
    const std::string n = std::to_string(i);
    for (const char* figure : {"_line", "_drain_ms", "_events"}) text.append(",worst_").append(n).append(figure);
  }
  return text + kComparisonColumns + (sweep ? kSweepColumns : "") + "\n";
}

/// A capture's own columns, its worst drains padded to `worstColumns`.
std::string captureCells(const CaptureReport& capture, std::size_t worstColumns) {
  std::string text = csvField(capture.name) + "," + std::to_string(capture.lines) + "," +
                     std::to_string(capture.skipped) + "," + flag(capture.truncatedLastLine) + "," +
                     (capture.frequencyHz ? std::to_string(*capture.frequencyHz) : "") + "," +
                     flag(capture.frequencyInferred);
  // Goes through the kinds in the order of kDrainKinds; a kind without figures still writes a
  // comma for each figure.
  for (const auto* which : {&capture.drain, &capture.withEvents, &capture.withoutEvents})
    for (double DrainFigures::*figure : kFigures) text += "," + (*which ? exact((**which).*figure) : std::string());
  text += "," + integer(capture.eventTotal) + "," + std::to_string(capture.eventMaxPerLine) + "," +
          std::to_string(capture.linesWithEvents);
  for (std::size_t i = 0; i < worstColumns; ++i) {
    if (i < capture.worst.size())
      text += "," + std::to_string(capture.worst[i].line) + "," + exact(capture.worst[i].drainMs) + "," +
              std::to_string(capture.worst[i].events);
    else
      text += ",,,";
  }
  return text;
}

std::string comparisonCells(const Comparison* comparison) {
  if (comparison == nullptr) return kNoComparison;
  // Gives three cells without a leading comma, which the caller adds; hence two commas, not three,
  // for a missing ratio.
  const auto interval = [](const std::optional<RatioInterval>& ratio) {
    return ratio ? exact(ratio->estimate) + "," + exact(ratio->lower) + "," + exact(ratio->upper) : ",,";
  };
  const UnitComparison& result = comparison->result;
  // The level is taken from the p50 interval alone, so its cell is empty when that interval is
  // missing, even if p99 has one.
  return std::string(",") + unitsName(comparison->units) + "," + std::to_string(result.baselineUnits) + "," +
         std::to_string(result.otherUnits) + "," + interval(result.p50) + "," + interval(result.p99) + "," +
         (result.p50 ? exact(result.p50->level) : "") + "," + flag(result.withinThreshold) + "," +
         exactOrEmpty(comparison->pValue) + "," + verdictName(result.verdict);
}

std::string sweepCells(const SweepVariantPart& variant) {
  return "," + std::to_string(variant.runsMeasured) + "," + exactOrEmpty(variant.consistency.pValue) + "," +
         flag(variant.consistency.unstable);
}

}  // namespace

std::string csvSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                       const SweepSection* sweep) {
  // The widest capture sets the number of worst groups before the header is written: with captures
  // of 3 and 5 worst drains, every row gets 5 groups, the first capture's last two empty.
  std::size_t worstColumns = 0;
  for (const CaptureReport& capture : captures) worstColumns = std::max(worstColumns, capture.worst.size());
  std::string text = header(worstColumns, sweep != nullptr);
  // Captures and variants are paired by index, so a sweep must hold a variant for each capture, in
  // the same order.
  for (std::size_t index = 0; index < captures.size(); ++index)
    text += captureCells(captures[index], worstColumns) + comparisonCells(comparisonOf(comparisons, index)) +
            (sweep != nullptr ? sweepCells(sweep->variants[index]) : "") + "\n";
  return text;
}
