#include "formats/text.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "formats/power_text.h"
#include "formats/profile_text.h"
#include "formats/table.h"
#include "formats/texts.h"

namespace {

std::string frequencyText(const CaptureReport& capture) {
  if (capture.frequencyMixed) return "mixed (pooled in ms)";
  if (!capture.frequencyHz) return capture.lines == 0 ? "-" : "any (all drains 0 ticks)";
  return std::to_string(*capture.frequencyHz) + (capture.frequencyInferred ? " (inferred)" : " (given)");
}

/// Rows of cells: a label, then one cell per capture.
void addFigures(TextTable& table, const std::string& title, const std::vector<CaptureReport>& captures,
                std::optional<DrainFigures> CaptureReport::*which) {
  table.push_back({title});
  const struct {
    const char* label;
    double DrainFigures::*figure;
  } rows[] = {{"  min", &DrainFigures::min},   {"  p50", &DrainFigures::p50},   {"  p90", &DrainFigures::p90},
              {"  p99", &DrainFigures::p99},   {"  p99.9", &DrainFigures::p999}, {"  max", &DrainFigures::max},
              {"  mean", &DrainFigures::mean}};
  for (const auto& row : rows) {
    std::vector<std::string> cells{row.label};
    for (const CaptureReport& capture : captures) {
      const std::optional<DrainFigures>& figures = capture.*which;
      cells.push_back(figures ? fourDigits((*figures).*row.figure) : "-");
    }
    table.push_back(std::move(cells));
  }
}

/// "none", or what was left out: "4 heap summary, 3 error report" (lines).
std::string leftOutText(const LeftOutLines& leftOut) {
  std::string text;
  const auto part = [&text](std::uint64_t count, const char* what) {
    if (count > 0) text += (text.empty() ? "" : ", ") + std::to_string(count) + what;
  };
  part(leftOut.heapSummary, " heap summary");
  part(leftOut.errorReport, " error report");
  return text.empty() ? "none" : text;
}

/// "6", or "300 (first 256 kept)" when not all are kept; "-" for a summary
/// written before stalls were found.
std::string stallCountText(const CaptureReport& capture) {
  if (!capture.stalls) return "-";
  const StallFigures& stalls = *capture.stalls;
  std::string text = std::to_string(stalls.count);
  if (stalls.barMs && stalls.kept.size() < stalls.count)
    text += " (first " + std::to_string(stalls.kept.size()) + " kept)";
  return text;
}

/// "about 60.17 ms every 2.00 s (8 lines), 6 seen"; a merge's with the
/// capture it was found in first.
std::string patternText(const StallPattern& pattern) {
  return (pattern.source.empty() ? std::string() : pattern.source + ": ") + "about " +
         fourDigits(pattern.typicalMs) + " ms every " + formatted("%#.3g", pattern.periodLines * kLineMs / 1000) +
         " s (" + formatted("%.4g", pattern.periodLines) + " lines), " + std::to_string(pattern.seen) + " seen";
}

/// The sweep's table: one row per variant against the first, with its
/// runs and its rounds' check.
std::string sweepRows(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                      const SweepSection& sweep) {
  TextTable rows{{"variant", "runs", "lines", "p50 ms", "p99 ms", "p50 ratio [interval]", "p99 ratio [interval]",
                  "verdict", "lines' U p", "rounds"}};
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& report = captures[index];
    const SweepVariantPart& variant = sweep.variants[index];
    std::vector<std::string> row{report.name, std::to_string(variant.runsMeasured), std::to_string(report.lines),
                                 report.drain ? fourDigits(report.drain->p50) : "-",
                                 report.drain ? fourDigits(report.drain->p99) : "-"};
    if (const Comparison* comparison = comparisonOf(comparisons, index); comparison != nullptr) {
      row.push_back(intervalText(comparison->result.p50));
      row.push_back(intervalText(comparison->result.p99));
      row.push_back(verdictText(*comparison));
      row.push_back(comparison->pValue ? pValueText(*comparison->pValue) : "-");
    } else {
      row.insert(row.end(), {"", "", index == 0 ? "baseline" : "", ""});
    }
    const Consistency& check = variant.consistency;
    row.push_back(!check.pValue ? "-" : (check.unstable ? "unstable" : "consistent") + std::string(" (p ") +
                                            pValueText(*check.pValue) + ")");
    rows.push_back(std::move(row));
  }
  // Names, intervals, verdicts and the rounds' check read left to right.
  return alignedText(rows, {0, 5, 6, 7, 9});
}

/// The interval and verdict cells of one per-run figure of a variant;
/// "baseline" for the first.
std::vector<std::string> runFigureCells(const SweepRunFigure& figure, bool baseline) {
  if (!figure.comparison) return {"", baseline ? "baseline" : ""};
  return {intervalText(figure.comparison->result.p50), verdictText(*figure.comparison)};
}

/// The figures each run gives once, under the sweep's table: a row per
/// variant, the p50 of its runs' start-up and CPU time, each compared with
/// the baseline's; empty when no run gave either.
std::string runFiguresText(const SweepSection& sweep) {
  const bool any = std::any_of(sweep.variants.begin(), sweep.variants.end(), [](const SweepVariantPart& variant) {
    return variant.firstLineMs.p50 || variant.cpuSeconds.p50;
  });
  if (!any) return {};
  TextTable rows{{"variant", "first line ms", "ratio [interval]", "verdict", "CPU s", "CPU s per s",
                  "ratio [interval]", "verdict"}};
  for (std::size_t index = 0; index < sweep.variants.size(); ++index) {
    const SweepVariantPart& variant = sweep.variants[index];
    const auto value = [](const std::optional<double>& figure) { return figure ? fourDigits(*figure) : "-"; };
    std::vector<std::string> row{variant.name, value(variant.firstLineMs.p50)};
    std::vector<std::string> cells = runFigureCells(variant.firstLineMs, index == 0);
    row.insert(row.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
    row.push_back(value(variant.cpuSeconds.p50));
    row.push_back(value(variant.cpuPerSecond));
    cells = runFigureCells(variant.cpuSeconds, index == 0);
    row.insert(row.end(), std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
    rows.push_back(std::move(row));
  }
  return "\nStart-up and CPU time per run: each variant's p50 over its runs, compared with the baseline's as the "
         "drain's p50 is (slower: more of it). first line: from the probe's start to its first report line; CPU: "
         "user and system.\n" +
         alignedText(rows, {0, 2, 3, 6, 7});
}

/// The warnings of a sweep, after its notes, a line each; empty when none.
std::string warningsText(const SweepSection& sweep) {
  std::string text;
  for (const std::string& note : sweep.notes) text += "note: " + note + "\n";
  for (const std::string& warning : machineWarnings(sweep.machine)) text += "warning: " + printable(warning) + ".\n";
  if (sweep.placement.warning) text += "warning: " + printable(*sweep.placement.warning) + ".\n";
  for (const SweepVariantPart& variant : sweep.variants) {
    const std::string name = printable(variant.name);
    if (variant.consistency.unstable)
      text += "warning: " + name + "'s rounds differ from each other (p " + pValueText(*variant.consistency.pValue) +
              "): the machine's noise is as large as the effects compared here.\n";
    const RunStates& states = variant.states;
    if (states.separate)
      text += "warning: " + name + "'s runs fall into two groups, " + std::to_string(states.lower) +
              " at a p50 of about " + fourDigits(states.lowerP50) + " ms and " + std::to_string(states.upper) +
              " at about " + fourDigits(states.upperP50) +
              " ms: the machine has more than one state, which lasts a whole run.\n";
  }
  return text;
}

/// Where the runs placed the probe, and the placement probe's p50 of each
/// CPU it tried: a line each; empty when nothing says where.
std::string placementText(const SweepPlacement& placement) {
  if (placement.summary.empty()) return {};
  std::string text = "placement: " + printable(placement.summary) + "\n";
  if (placement.cores.empty()) return text;
  text += "placement p50s:";
  for (const SweepPlacementCore& core : placement.cores)
    text += " CPU " + std::to_string(core.cpu) + " " + fourDigits(core.p50Ms) + " ms" +
            (&core == &placement.cores.back() ? "" : ",");
  return text + "\n";
}

/// "NAME, round 2": which run `run` is.
std::string runName(const SweepRunPart& run) { return run.variant + ", " + runLabel(run.round - 1, run.warmup); }

/// The failed runs, each with the end of its standard error; empty when none.
std::string failuresText(const std::vector<SweepRunPart>& runs) {
  std::string text;
  for (const SweepRunPart& run : runs) {
    if (run.problem.empty()) continue;
    text += "  " + printable(runName(run) + ": " + run.problem) + "\n";
    if (run.standardErrorTail)
      for (const std::string& line : *run.standardErrorTail) text += "    | " + printable(line) + "\n";
  }
  return text.empty() ? text : "\nfailed runs (not in the figures):\n" + text;
}

/// The runs that the interruption cut short, a line each; empty when none.
std::string cutShortText(const std::vector<SweepRunPart>& runs) {
  std::string text;
  for (const SweepRunPart& run : runs)
    if (run.interrupted)
      text += "  " + runName(run) + ": " + std::to_string(run.lines) + (run.lines == 1 ? " line" : " lines") +
              (run.endedWith.empty() ? "" : ", ended with " + run.endedWith) + "\n";
  return text.empty() ? text : "\ncut short by the interruption (not in the figures):\n" + text;
}

/// What the sweep's text ends with: the warnings, the failed and cut-short
/// runs, the interruption, the profile; each part after a blank line.
std::string closingText(const SweepSection& sweep) {
  std::string text;
  const std::string warnings = warningsText(sweep);
  if (!warnings.empty()) text += "\n" + warnings;
  text += failuresText(sweep.runs) + cutShortText(sweep.runs);
  if (sweep.interruptedBy)
    text += "\ninterrupted by " + *sweep.interruptedBy +
            ": the figures are those of the runs that ended in full before it\n";
  if (sweep.profile) text += profileText(*sweep.profile);
  return text;
}

/// The line of a duet sweep: its CPUs, their difference and the runs'
/// correlation within a duet; empty for runs one at a time.
std::string duetText(const SweepSection& sweep) {
  if (!sweep.duet) return {};
  const SweepDuetPart& duet = *sweep.duet;
  const std::string first = "CPU " + std::to_string(duet.cpus[0]);
  const std::string second = "CPU " + std::to_string(duet.cpus[1]);
  const std::string baseline = sweep.variants.empty() ? std::string("the first") : printable(sweep.variants.front().name);
  std::string text = "duets: " + baseline + " and each other variant ran at once, one on " + first + " and one on " +
                     second + ", swapped from duet to duet; ";
  if (const std::optional<double> percent = duet.coreDifferencePercent)
    text += "a run on " + second + " read " + formatted("%.1f", std::abs(*percent)) + " % " +
            (*percent < 0 ? "faster" : "slower") + " than on " + first + " (cancelled in each pair)";
  else
    text += "no pair of duets to tell the CPUs apart";
  text += "; the two runs' p50s within a duet correlate at " +
          (duet.correlation ? formatted("%.2f", *duet.correlation) : std::string("- (too few duets)")) + ".\n";
  return text;
}

/// The sweep as text: the machine, what the intervals are, the table, the
/// variants, the notes and what the sweep closes with.
std::string sweepTable(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                       const SweepSection& sweep) {
  std::string text = printableLines(machineHeader(sweep.machine)) + "\n" + sweep.intervals + "\n" + duetText(sweep) +
                     sweepRows(captures, comparisons, sweep) + powerText(sweep) + runFiguresText(sweep) + "\n";
  for (const SweepVariantPart& variant : sweep.variants) text += printable(variant.description) + "\n";
  text += placementText(sweep.placement);
  const std::string notes = comparisonNotes(captures, comparisons);
  if (!notes.empty()) text += "\n" + notes;
  return text + closingText(sweep);
}

}  // namespace

std::string textSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                        const SweepSection* sweep) {
  if (sweep != nullptr) return sweepTable(captures, comparisons, *sweep);
  TextTable table;
  auto row = [&](std::string label, auto cell) {
    std::vector<std::string> cells{std::move(label)};
    std::transform(captures.begin(), captures.end(), std::back_inserter(cells), cell);
    table.push_back(std::move(cells));
  };
  row("capture", [](const CaptureReport& c) { return c.name; });
  row("lines", [](const CaptureReport& c) { return std::to_string(c.lines); });
  row("skipped", [](const CaptureReport& c) { return std::to_string(c.skipped); });
  row("stderr lines left out", [](const CaptureReport& c) { return leftOutText(c.leftOut); });
  row("truncated last line", [](const CaptureReport& c) { return std::string(c.truncatedLastLine ? "yes" : "no"); });
  row("counter frequency (Hz)", frequencyText);
  addFigures(table, "drain (ms)", captures, &CaptureReport::drain);
  // A line's drain is that of the one pass it ends; its events are those of
  // every pass since the line before. The rows say which lines, not whose
  // events were drained.
  addFigures(table, "drain, lines that counted events (ms)", captures, &CaptureReport::withEvents);
  addFigures(table, "drain, lines that counted none (ms)", captures, &CaptureReport::withoutEvents);
  table.push_back({"events"});
  row("  total", [](const CaptureReport& c) { return integer(c.eventTotal); });
  row("  largest per line", [](const CaptureReport& c) { return std::to_string(c.eventMaxPerLine); });
  row("  lines that counted events", [](const CaptureReport& c) { return std::to_string(c.linesWithEvents); });
  table.push_back({"stalls (drain >= " + formatted("%g", kStallFactor) + " x p50)"});
  row("  count", stallCountText);
  std::size_t patternRows = 1;
  for (const CaptureReport& capture : captures)
    if (capture.stalls) patternRows = std::max(patternRows, capture.stalls->patterns.size());
  for (std::size_t i = 0; i < patternRows; ++i) {
    row(patternRows == 1 ? std::string("  recurring") : "  recurring " + std::to_string(i + 1),
        [i](const CaptureReport& c) {
          if (!c.stalls) return std::string("-");
          if (i < c.stalls->patterns.size()) return patternText(c.stalls->patterns[i]);
          return std::string(i == 0 ? "none" : "-");
        });
  }
  std::size_t worstRows = 0;
  for (const CaptureReport& capture : captures) worstRows = std::max(worstRows, capture.worst.size());
  if (worstRows > 0) {
    table.push_back({"worst drains (ms, line, events)"});
    for (std::size_t i = 0; i < worstRows; ++i) {
      row("  " + std::to_string(i + 1), [i](const CaptureReport& c) {
        if (i >= c.worst.size()) return std::string("-");
        const WorstFigure& worst = c.worst[i];
        // A merge's drains come from several captures.
        const std::string where = worst.source.empty() || worst.source == c.name ? "line " : worst.source + ":";
        return fourDigits(worst.drainMs) + " " + where + std::to_string(worst.line) + ", " +
               std::to_string(worst.events) + " ev";
      });
    }
  }
  if (!comparisons.empty()) {
    table.push_back({"compared with " + captures.front().name});
    const auto cell = [&](auto text) {
      return [&comparisons, &captures, text](const CaptureReport& capture) {
        const Comparison* found = comparisonOf(comparisons, static_cast<std::size_t>(&capture - &captures.front()));
        return found == nullptr ? std::string("-") : text(*found);
      };
    };
    row("  units", cell([&](const Comparison& c) {
          return c.units == ComparisonUnits::kNone ? std::string("-")
                                                   : std::string(unitsName(c.units)) + " (" +
                                                         std::to_string(c.result.baselineUnits) + " and " +
                                                         std::to_string(c.result.otherUnits) + ")";
        }));
    const std::string level = intervalLevelText(comparisons);
    row("  p50 ratio [" + level + "]", cell([](const Comparison& c) { return intervalText(c.result.p50); }));
    row("  p99 ratio [" + level + "]", cell([](const Comparison& c) { return intervalText(c.result.p99); }));
    row("  verdict", cell([](const Comparison& c) { return verdictText(c); }));
    row("  lines' U test p (lines not independent)", cell([](const Comparison& c) {
          return c.pValue ? formatted("%.3g", *c.pValue) : std::string("-");
        }));
  }
  const std::string notes = comparisonNotes(captures, comparisons);
  if (!notes.empty()) return alignedText(table) + "\n" + notes;
  return alignedText(table);
}

