#include "formats/output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "formats/table.h"

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// How nlohmann/json writes the figures' records; found by argument-dependent
// lookup, so beside the records' own namespace.
void to_json(Json& json, const WorstFigure& drain) {
  json = {{"line", drain.line}, {"drain_ms", drain.drainMs}, {"events", drain.events}, {"source", drain.source}};
}
void to_json(Json& json, const WeightedValue& bucket) { json = {bucket.value, bucket.count}; }
void to_json(Json& json, const UnitFigures& unit) { json = {unit.p50, unit.p99}; }
void to_json(Json& json, const StallFigure& stall) { json = {stall.line, stall.drainMs}; }
void to_json(Json& json, const StallPattern& pattern) {
  json = {{"period_lines", pattern.periodLines},
          {"period_s", pattern.periodLines * kLineMs / 1000},
          {"typical_ms", pattern.typicalMs},
          {"seen", pattern.seen},
          {"first_line", pattern.firstLine},
          {"last_line", pattern.lastLine},
          {"source", pattern.source.empty() ? Json(nullptr) : Json(pattern.source)}};
}
void to_json(Json& json, const SeriesPoint& point) { json = {point.firstLine, point.lastLine, point.min, point.max}; }

namespace {

/// A value with four significant digits in fixed notation, e.g. "0.008300".
std::string fourDigits(double value) {
  if (value == 0) return "0";
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  const int decimals = std::clamp(3 - magnitude, 0, 12);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string integer(double value) { return formatted("%.0f", value); }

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

Json figuresJson(const std::optional<DrainFigures>& figures) {
  if (!figures) return nullptr;
  return Json{{"min", figures->min}, {"p50", figures->p50}, {"p90", figures->p90}, {"p99", figures->p99},
              {"p999", figures->p999}, {"max", figures->max}, {"mean", figures->mean}};
}

Json optionalJson(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

Json leftOutJson(const LeftOutLines& leftOut) {
  return {{"heap_summary_lines", leftOut.heapSummary},
          {"error_report_lines", leftOut.errorReport},
          {"first_error", leftOut.firstError.empty() ? Json(nullptr) : Json(leftOut.firstError)},
          {"first_error_line", leftOut.firstError.empty() ? Json(nullptr) : Json(leftOut.firstErrorLine)}};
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


Json stallsJson(const std::optional<StallFigures>& stalls) {
  if (!stalls) return nullptr;
  return Json{{"factor", kStallFactor},
              {"bar_ms", stalls->barMs ? Json(*stalls->barMs) : Json(nullptr)},
              {"count", stalls->count},
              {"kept", stalls->kept},
              {"patterns", stalls->patterns}};
}

Json poolJson(const std::optional<DrainPool>& pool) {
  if (!pool) return nullptr;
  return Json{{"count", pool->count},
              {"min_ms", pool->minMs},
              {"max_ms", pool->maxMs},
              {"sum_ms", pool->sumMs},
              {"sum_ticks", pool->sumTicks ? Json(decimal(*pool->sumTicks)) : Json(nullptr)},
              {"histogram_ms", pool->histogram}};
}

Json intervalJson(const std::optional<RatioInterval>& interval) {
  return interval ? Json::array({interval->lower, interval->upper}) : Json(nullptr);
}

Json comparisonJson(const Comparison& comparison) {
  const UnitComparison& result = comparison.result;
  return {{"baseline", comparison.baseline},
          {"other", comparison.other},
          {"units", unitsName(comparison.units)},
          {"baseline_units", result.baselineUnits},
          {"other_units", result.otherUnits},
          {"p50_ratio", result.p50 ? Json(result.p50->estimate) : Json(nullptr)},
          {"p50_ratio_interval", intervalJson(result.p50)},
          {"p99_ratio", result.p99 ? Json(result.p99->estimate) : Json(nullptr)},
          {"p99_ratio_interval", intervalJson(result.p99)},
          {"interval_level", result.p50 ? Json(result.p50->level) : Json(nullptr)},
          {"threshold_percent", comparison.thresholdPercent},
          {"within_threshold", result.withinThreshold},
          // The U test of the lines as if independent: shown, never decisive.
          {"lines_p_value", optionalJson(comparison.pValue)},
          {"verdict", comparison.verdict},
          {"note", comparison.note}};
}

Json machinesJson(const std::vector<MachineUnit>& machines) {
  Json array = Json::array();
  std::transform(machines.begin(), machines.end(), std::back_inserter(array), [](const MachineUnit& machine) {
    return Json{machine.name, machine.figures.p50, machine.figures.p99};
  });
  return array;
}

}  // namespace

std::string decimal(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string exact(double value) {
  char text[32];
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

std::string intervalText(const std::optional<RatioInterval>& interval) {
  if (!interval) return "-";
  // Four digits: a ratio near 1 to a tenth of a per cent, and a p99
  // ratio of a few noisy runs, far from 1, still readable.
  return formatted("%.4g", interval->estimate) + " [" + formatted("%.4g", interval->lower) + ", " +
         formatted("%.4g", interval->upper) + "]";
}

std::string verdictText(const Comparison& comparison) {
  if (comparison.result.withinThreshold && comparison.result.verdict == Verdict::kNoClearDifference)
    return comparison.verdict + " (any difference < " + formatted("%g", comparison.thresholdPercent) + " %)";
  return comparison.verdict;
}

std::string comparisonNotes(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  std::string text;
  for (const Comparison& comparison : comparisons)
    if (!comparison.note.empty())
      text += "note: " + printable(captures[comparison.other].name + ": " + comparison.note) + "\n";
  return text;
}

std::string markdownSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                            const std::string& heading) {
  const auto escaped = [](const std::string& text) {
    std::string cell;
    for (const char c : printable(text)) cell += c == '|' ? std::string("\\|") : std::string(1, c);
    return cell;
  };
  std::string text = heading.empty() ? std::string() : heading + "\n\n";
  text += "| capture | runs | p50 ms | p50 ratio [interval] | p99 ms | p99 ratio [interval] | verdict |\n"
          "|---|---:|---:|---|---:|---|---|\n";
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                    [index](const Comparison& c) { return c.other == index; });
    const bool compared = found != comparisons.end();
    text += "| " + escaped(capture.name) + " | " + std::to_string(capture.runs.size()) + " | " +
            (capture.drain ? fourDigits(capture.drain->p50) : "-") + " | " +
            (index == 0 ? "baseline" : compared ? intervalText(found->result.p50) : "-") + " | " +
            (capture.drain ? fourDigits(capture.drain->p99) : "-") + " | " +
            (index == 0 ? "" : compared ? intervalText(found->result.p99) : "-") + " | " +
            (compared ? escaped(verdictText(*found)) : "") + " |\n";
  }
  const std::string notes = comparisonNotes(captures, comparisons);
  if (!notes.empty()) text += "\n" + notes;
  return text;
}

std::string bmfSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  Json document = Json::object();
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    if (!capture.drain) continue;
    const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                    [index](const Comparison& c) { return c.other == index; });
    // The ratio's bounds, applied to the baseline's figure.
    const auto metric = [&](double value, double baselineValue, const std::optional<RatioInterval>& ratio) {
      Json entry = {{"value", value}};
      if (ratio) {
        entry["lower_value"] = std::min(value, baselineValue * ratio->lower);
        entry["upper_value"] = std::max(value, baselineValue * ratio->upper);
      }
      return entry;
    };
    const bool compared = found != comparisons.end() && captures.front().drain;
    const DrainFigures& base = compared ? *captures.front().drain : *capture.drain;
    document[capture.name] = {
        {"drain_p50_ms", metric(capture.drain->p50, base.p50, compared ? found->result.p50 : std::nullopt)},
        {"drain_p99_ms", metric(capture.drain->p99, base.p99, compared ? found->result.p99 : std::nullopt)},
        {"drain_max_ms", {{"value", capture.drain->max}}},
        {"lines", {{"value", capture.lines}}}};
  }
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string textSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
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
        const auto index = static_cast<std::size_t>(&capture - &captures.front());
        const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                        [index](const Comparison& c) { return c.other == index; });
        return found == comparisons.end() ? std::string("-") : text(*found);
      };
    };
    row("  units", cell([&](const Comparison& c) {
          return c.units == ComparisonUnits::kNone ? std::string("-")
                                                   : std::string(unitsName(c.units)) + " (" +
                                                         std::to_string(c.result.baselineUnits) + " and " +
                                                         std::to_string(c.result.otherUnits) + ")";
        }));
    const std::string level = comparisons.front().result.p50
                                  ? formatted("%.4g", comparisons.front().result.p50->level * 100) + " %"
                                  : std::string("95 %");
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

std::string terminalHistogram(const std::vector<CaptureReport>& captures, std::size_t width) {
  std::string text;
  for (const CaptureReport& capture : captures) {
    text += "drain histogram of " + printable(capture.name) + " (ms, log scale)\n";
    // Ten bins per decade, on edges 10^(k/10), from the smallest to the
    // largest value; zero drains get a bin of their own.
    std::map<int, std::uint64_t> bins;
    std::uint64_t zeros = 0;
    for (const WeightedValue& bucket : capture.histogram) {
      if (bucket.value <= 0) zeros += bucket.count;
      else bins[static_cast<int>(std::floor(std::log10(bucket.value) * 10))] += bucket.count;
    }
    if (bins.empty() && zeros == 0) {
      text += "  (no lines)\n";
      continue;
    }
    const auto edge = [](int k) { return fourDigits(std::pow(10.0, k / 10.0)); };
    struct Row {
      std::string label;
      std::string number;  ///< the count, or "(empty)" for a folded gap
      std::uint64_t count;
    };
    std::vector<Row> rows;
    if (zeros > 0) rows.push_back({"0", std::to_string(zeros), zeros});
    // From the first occupied bin to the last; a gap of more than two empty
    // bins is one row that spans it.
    for (auto bin = bins.begin(); bin != bins.end(); ++bin) {
      rows.push_back({edge(bin->first) + " - " + edge(bin->first + 1), std::to_string(bin->second), bin->second});
      const auto next = std::next(bin);
      if (next == bins.end()) break;
      if (next->first - bin->first - 1 > 2) {
        rows.push_back({edge(bin->first + 1) + " - " + edge(next->first), "(empty)", 0});
        continue;
      }
      for (int k = bin->first + 1; k < next->first; ++k) rows.push_back({edge(k) + " - " + edge(k + 1), "0", 0});
    }
    std::size_t labelWidth = 0;
    std::size_t countWidth = 0;
    std::uint64_t largest = 0;
    for (const Row& row : rows) {
      labelWidth = std::max(labelWidth, row.label.size());
      countWidth = std::max(countWidth, row.number.size());
      largest = std::max(largest, row.count);
    }
    const std::size_t used = 2 + labelWidth + 2 + countWidth + 1;
    const std::size_t barRoom = width > used + 10 ? width - used : 10;
    for (const Row& row : rows) {
      const std::string& label = row.label;
      const std::string& number = row.number;
      const std::uint64_t count = row.count;
      const auto bar = static_cast<std::size_t>(std::ceil(static_cast<double>(count) * static_cast<double>(barRoom) /
                                                          static_cast<double>(largest)));
      std::string line = "  ";
      line.append(labelWidth - label.size(), ' ').append(label).append(2 + countWidth - number.size(), ' ');
      line.append(number).append(" ").append(bar, '#');
      while (line.back() == ' ') line.pop_back();
      text += line + "\n";
    }
  }
  return text;
}

std::string jsonSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  Json document = {{"captures", Json::array()}, {"comparisons", Json::array()}};
  for (const CaptureReport& capture : captures) {
    document["captures"].push_back({
        {"name", capture.name},
        {"lines", capture.lines},
        {"skipped", capture.skipped},
        {"left_out", leftOutJson(capture.leftOut)},
        {"truncated_last_line", capture.truncatedLastLine},
        {"frequency_hz", capture.frequencyHz ? Json(*capture.frequencyHz) : Json(nullptr)},
        {"frequency_inferred", capture.frequencyInferred},
        {"drain_ms", figuresJson(capture.drain)},
        {"drain_ms_with_events", figuresJson(capture.withEvents)},
        {"drain_ms_without_events", figuresJson(capture.withoutEvents)},
        {"events",
         {{"total", capture.eventTotal < 9007199254740992.0 ? Json(static_cast<std::uint64_t>(capture.eventTotal))
                                                             : Json(capture.eventTotal)},
          {"max_per_line", capture.eventMaxPerLine},
          {"lines_with_events", capture.linesWithEvents}}},
        {"worst", capture.worst},
        // [bucket middle in ms, count] of every drain, in value order, and
        // [first line, last line, min ms, max ms] over the run.
        {"drain_histogram_ms", capture.histogram},
        {"drain_series_ms", capture.series},
        // [p50 ms, p99 ms] of each run, and of each block of consecutive
        // lines of a single run: the units of a later comparison.
        {"runs", capture.runs},
        {"blocks", capture.blocks},
        // [name, p50 ms, p99 ms] of each machine of a fleet (--machines).
        {"machines", machinesJson(capture.machines)},
        // The lines at or above factor x p50 ([line, ms] of the first
        // ones) and the periods they recur at.
        {"stalls", stallsJson(capture.stalls)},
        // What --merge pools, by kind: exact counts, extremes and sums, and
        // the histogram of bucket middles not clamped to the extremes.
        {"frequency_mixed", capture.frequencyMixed},
        {"pool",
         capture.poolWithEvents && capture.poolWithoutEvents
             ? Json{{"with_events", poolJson(capture.poolWithEvents)},
                    {"without_events", poolJson(capture.poolWithoutEvents)},
                    {"events_total", decimal(capture.eventTotalExact)}}
             : Json(nullptr)},
    });
  }
  for (const Comparison& comparison : comparisons)
    document["comparisons"].push_back(comparisonJson(comparison));
  // A file name need not be UTF-8; JSON text must be.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string csvSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  std::string text = "name,lines,skipped,truncated_last_line,frequency_hz,frequency_inferred";
  const char* kinds[] = {"drain", "drain_with_events", "drain_without_events"};
  const char* figures[] = {"min", "p50", "p90", "p99", "p999", "max", "mean"};
  for (const char* kind : kinds)
    for (const char* figure : figures) text += std::string(",") + kind + "_" + figure + "_ms";
  text += ",events_total,events_max_per_line,lines_with_events";
  std::size_t worstColumns = 0;
  for (const CaptureReport& capture : captures) worstColumns = std::max(worstColumns, capture.worst.size());
  for (std::size_t i = 1; i <= worstColumns; ++i) {
    const std::string n = std::to_string(i);
    for (const char* figure : {"_line", "_drain_ms", "_events"}) text.append(",worst_").append(n).append(figure);
  }
  text += ",units,baseline_units,other_units,p50_ratio,p50_ratio_lower,p50_ratio_upper,p99_ratio,p99_ratio_lower,"
          "p99_ratio_upper,interval_level,within_threshold,lines_p_value,verdict\n";
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    text += csvField(capture.name) + "," + std::to_string(capture.lines) + "," + std::to_string(capture.skipped) +
            "," + (capture.truncatedLastLine ? "true" : "false") + "," +
            (capture.frequencyHz ? std::to_string(*capture.frequencyHz) : "") + "," +
            (capture.frequencyInferred ? "true" : "false");
    for (const auto* which : {&capture.drain, &capture.withEvents, &capture.withoutEvents}) {
      for (double DrainFigures::*figure : {&DrainFigures::min, &DrainFigures::p50, &DrainFigures::p90,
                                           &DrainFigures::p99, &DrainFigures::p999, &DrainFigures::max,
                                           &DrainFigures::mean})
        text += "," + (*which ? exact((**which).*figure) : std::string());
    }
    text += "," + integer(capture.eventTotal) + "," + std::to_string(capture.eventMaxPerLine) + "," +
            std::to_string(capture.linesWithEvents);
    for (std::size_t i = 0; i < worstColumns; ++i) {
      if (i < capture.worst.size())
        text += "," + std::to_string(capture.worst[i].line) + "," + exact(capture.worst[i].drainMs) + "," +
                std::to_string(capture.worst[i].events);
      else
        text += ",,,";
    }
    const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                    [index](const Comparison& c) { return c.other == index; });
    const auto interval = [](const std::optional<RatioInterval>& ratio) {
      return ratio ? exact(ratio->estimate) + "," + exact(ratio->lower) + "," + exact(ratio->upper) : ",,";
    };
    if (found == comparisons.end())
      text += ",,,,,,,,,,,,,";
    else
      text += std::string(",") + unitsName(found->units) + "," + std::to_string(found->result.baselineUnits) + "," +
              std::to_string(found->result.otherUnits) + "," + interval(found->result.p50) + "," +
              interval(found->result.p99) + "," + (found->result.p50 ? exact(found->result.p50->level) : "") + "," +
              (found->result.withinThreshold ? "true" : "false") + "," + exactOrEmpty(found->pValue) + "," +
              found->verdict;
    text += "\n";
  }
  return text;
}
