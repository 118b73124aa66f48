/*
 * Builds the summary as one string: the lines above, a table with a row for each capture, then the
 * power text, the run figures and the notes where there are any. Row 0 is the baseline, and the
 * other rows find their comparison by index. A figure that is absent becomes "-" or an empty cell,
 * so that the columns still line up. Names, versions and verdicts pass through cellOf on their way
 * into a row.
 */
#include "formats/markdown.h"

#include <algorithm>

#include "formats/power_text.h"
#include "formats/texts.h"
#include "model/printable.h"

namespace {

/// `text` as one cell: printable, its bars escaped.
std::string cellOf(const std::string& text) {
  // Bars are escaped after printable() has run: "a|b" becomes "a\|b" and stays one cell, where a
  // bare bar would start another column.
  std::string cell;
  for (const char c : printable(text)) cell += c == '|' ? std::string("\\|") : std::string(1, c);
  return cell;
}

/// True when some variant of `sweep` names the SDL its runs are on.
bool namesSdl(const SweepSection* sweep) {
  // True also promises that `sweep` is not null, which markdownSummary relies on when it reads the
  // variants.
  return sweep != nullptr && std::any_of(sweep->variants.begin(), sweep->variants.end(),
                                         [](const SweepVariantPart& variant) { return variant.sdl.has_value(); });
}

/// A per-run figure's value, interval and verdict cells, " | "-joined; the
/// baseline's interval cell "baseline".
std::string runFigureCells(const SweepRunFigure& figure, bool baseline) {
  // Both returns give three cells, to match the header. Without a comparison the verdict cell is
  // left empty.
  const std::string value = figure.p50 ? fourDigits(*figure.p50) : "-";
  if (!figure.comparison) return value + " | " + (baseline ? "baseline" : "-") + " | ";
  return value + " | " + intervalText(figure.comparison->result.p50) + " | " + cellOf(verdictText(*figure.comparison));
}

/// The second table of a sweep: each variant's runs' start-up and CPU time,
/// compared as the drain's p50; empty when no run gave either.
std::string runFiguresTable(const SweepSection& sweep, const std::string& level) {
  // One variant with either figure is enough for the table; the others then show "-".
  const bool any = std::any_of(sweep.variants.begin(), sweep.variants.end(), [](const SweepVariantPart& variant) {
    return variant.firstLineMs.p50 || variant.cpuSeconds.p50;
  });
  if (!any) return {};
  const std::string ratio = "ratio [" + level + " interval]";
  std::string text = "\n| variant | first line ms | " + ratio + " | verdict | CPU s | " + ratio +
                     " | verdict | CPU s per s |\n|---|---:|---|---|---:|---|---|---:|\n";
  for (std::size_t index = 0; index < sweep.variants.size(); ++index) {
    const SweepVariantPart& variant = sweep.variants[index];
    text += "| " + cellOf(variant.name) + " | " + runFigureCells(variant.firstLineMs, index == 0) + " | " +
            runFigureCells(variant.cpuSeconds, index == 0) + " | " +
            (variant.cpuPerSecond ? fourDigits(*variant.cpuPerSecond) : "-") + " |\n";
  }
  return text;
}

}  // namespace

std::string markdownSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                            const std::string& heading, const SweepSection* sweep) {
  // With a sweep, `heading` is not used.
  const std::string above = sweep != nullptr ? printableLines(machineHeader(sweep->machine)) + "\n\n" + sweep->intervals : heading;
  const bool sdl = namesSdl(sweep);
  const std::string level = intervalLevelText(comparisons);
  std::string text = above.empty() ? std::string() : above + "\n\n";
  // The same flag adds the SDL column to the header, the rule under it and each row; all three
  // must agree.
  text += std::string("| capture") + (sdl ? " | SDL" : "") + " | runs | p50 ms | p50 ratio [" + level +
          " interval] | p99 ms | p99 ratio [" + level + " interval] | verdict |\n" + "|---" + (sdl ? "|---" : "") +
          "|---:|---:|---|---:|---|---|\n";
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    const Comparison* found = comparisonOf(comparisons, index);
    text += "| " + cellOf(capture.name) + " | ";
    if (sdl) {
      // Captures and variants are matched by index, so a sweep needs a variant for each capture,
      // in the same order.
      const std::optional<SweepSdlPart>& checked = sweep->variants[index].sdl;
      text += cellOf(checked ? checked->version : "-") + " | ";
    }
    text += std::to_string(capture.runs.size()) + " | " + (capture.drain ? fourDigits(capture.drain->p50) : "-") +
            " | " + (index == 0 ? "baseline" : found != nullptr ? intervalText(found->result.p50) : "-") + " | " +
            (capture.drain ? fourDigits(capture.drain->p99) : "-") + " | " +
            (index == 0 ? "" : found != nullptr ? intervalText(found->result.p99) : "-") + " | " +
            (found != nullptr ? cellOf(verdictText(*found)) : "") + " |\n";
  }
  // The empty line ends the table; without it the text would be read as another row.
  if (sweep != nullptr && sweep->power) text += "\n" + powerText(*sweep);
  if (sweep != nullptr) text += runFiguresTable(*sweep, level);
  const std::string notes = comparisonNotes(captures, comparisons);
  if (!notes.empty()) text += "\n" + notes;
  return text;
}
