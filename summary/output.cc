/*
 * Writes capture reports and their comparisons as an aligned text table, a terminal histogram,
 * JSON or CSV, and reads such JSON back into reports. The table is first gathered as rows of
 * strings, since render needs all of them to know the column widths. The keys and array positions
 * that jsonSummary writes, partly through the to_json functions, are the ones capturesFromJson
 * demands, so both sides must change together. Text output rounds the drain figures for reading,
 * while JSON and CSV keep them so that they read back as the same doubles. Comparisons refer to
 * captures by their index in the list passed along with them.
 */
#include "summary/output.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// How nlohmann/json writes the figures' records; found by argument-dependent
// lookup, so beside the records' own namespace.
void to_json(Json& json, const WorstFigure& drain) {
  // Inner lists that each pair a string with a value make nlohmann/json build an object, whose
  // keys keep this order in ordered_json.
  json = {{"line", drain.line}, {"drain_ms", drain.drainMs}, {"events", drain.events}};
}
// Starts with a number, not a key, so this becomes the array [value, count], which
// capturesFromJson reads by position.
void to_json(Json& json, const WeightedValue& bucket) { json = {bucket.value, bucket.count}; }
void to_json(Json& json, const SeriesPoint& point) { json = {point.firstLine, point.lastLine, point.min, point.max}; }

namespace {

/// A value with four significant digits in fixed notation, e.g. "0.008300".
std::string fourDigits(double value) {
  // The logarithm of 0 is minus infinity, which has no int value to cast to.
  if (value == 0) return "0";
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  // 0.0083 has magnitude -3, hence 6 decimals and "0.008300"; 12.5 has magnitude 1, hence 2
  // decimals and "12.50". From 1000 up no decimals are left and the whole part is written in full,
  // while below 1e-9 the limit of 12 decimals leaves fewer than four significant digits.
  const int decimals = std::clamp(3 - magnitude, 0, 12);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// `format` must take exactly one double. Text longer than 63 characters is cut to fit the buffer.
std::string withFormat(const char* format, double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}

// Formats the double itself rather than casting it, so a total beyond the range of a 64-bit
// integer still prints.
std::string integer(double value) { return withFormat("%.0f", value); }

std::string frequencyText(const CaptureReport& capture) {
  // Without a frequency, "-" stands for a capture with no lines, and the words for one that has
  // lines but gave nothing to tell a frequency by.
  if (!capture.frequencyHz) return capture.lines == 0 ? "-" : "any (all drains 0 ticks)";
  return std::to_string(*capture.frequencyHz) + (capture.frequencyInferred ? " (inferred)" : " (given)");
}

/// Rows of cells: a label, then one cell per capture.
using Table = std::vector<std::vector<std::string>>;

// Adds a title row and seven figure rows for the group that `which` selects in each capture, so
// that one function serves all drains, those with events and those without.
void addFigures(Table& table, const std::string& title, const std::vector<CaptureReport>& captures,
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
      // A capture without figures still gets a cell, or the cells of later captures would move one
      // column to the left.
      cells.push_back(figures ? fourDigits((*figures).*row.figure) : "-");
    }
    table.push_back(std::move(cells));
  }
}

// Measures all rows first, then pads: labels to the left, the other cells to the right. Each row
// needs at least its label, since row[0] is read unchecked.
std::string render(const Table& table) {
  std::vector<std::size_t> widths;
  for (const auto& row : table) {
    // Rows differ in length, as titles have one cell, so the widths grow to the longest row.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : table) {
    std::string line = row[0];
    line.append(widths[0] - row[0].size(), ' ');
    for (std::size_t i = 1; i < row.size(); ++i) {
      // Two spaces part the columns, and the rest aligns to the right: a 5-character cell in a
      // column 8 wide gets 2 + 8 - 5 = 5 spaces before it.
      line.append(2 + widths[i] - row[i].size(), ' ');
      line += row[i];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

Json figuresJson(const std::optional<DrainFigures>& figures) {
  // Absent figures become null, which figuresFromJson turns back into none.
  if (!figures) return nullptr;
  return Json{{"min", figures->min}, {"p50", figures->p50}, {"p90", figures->p90}, {"p99", figures->p99},
              {"p999", figures->p999}, {"max", figures->max}, {"mean", figures->mean}};
}

Json optionalJson(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

std::optional<DrainFigures> figuresFromJson(const Json& json) {
  if (json.is_null()) return std::nullopt;
  // The values are taken by position, so their order must follow the fields of DrainFigures. A
  // missing key or a value of the wrong type throws, which capturesFromJson catches.
  return DrainFigures{json.at("min").get<double>(), json.at("p50").get<double>(),  json.at("p90").get<double>(),
                      json.at("p99").get<double>(), json.at("p999").get<double>(), json.at("max").get<double>(),
                      json.at("mean").get<double>()};
}

std::string csvField(const std::string& text) {
  // Quotes are added only where a comma, quote or line break would split the field. Inside them a
  // quote is doubled, so a"b,c is written as "a""b,c".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

/// The shortest text that reads back as the same double.
std::string exact(double value) {
  char text[32];
  // to_chars writes no terminating zero, so the string is built from the start and the end it
  // returns. The shortest form of a double takes at most 24 characters, so 32 are enough.
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

std::string exactOrEmpty(const std::optional<double>& value) { return value ? exact(*value) : ""; }

}  // namespace

std::string textSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  Table table;
  // Builds a row from its label and what `cell` makes of each capture, in the captures' order. It
  // hands over the vector's own elements, which the comparison cells below rely on.
  auto row = [&](std::string label, auto cell) {
    std::vector<std::string> cells{std::move(label)};
    std::transform(captures.begin(), captures.end(), std::back_inserter(cells), cell);
    table.push_back(std::move(cells));
  };
  row("capture", [](const CaptureReport& c) { return c.name; });
  row("lines", [](const CaptureReport& c) { return std::to_string(c.lines); });
  row("skipped", [](const CaptureReport& c) { return std::to_string(c.skipped); });
  row("truncated last line", [](const CaptureReport& c) { return std::string(c.truncatedLastLine ? "yes" : "no"); });
  row("counter frequency (Hz)", frequencyText);
  addFigures(table, "drain (ms)", captures, &CaptureReport::drain);
  addFigures(table, "drain, lines with events (ms)", captures, &CaptureReport::withEvents);
  addFigures(table, "drain, lines without events (ms)", captures, &CaptureReport::withoutEvents);
  table.push_back({"events"});
  row("  total", [](const CaptureReport& c) { return integer(c.eventTotal); });
  row("  largest per line", [](const CaptureReport& c) { return std::to_string(c.eventMaxPerLine); });
  row("  lines with events", [](const CaptureReport& c) { return std::to_string(c.linesWithEvents); });
  std::size_t worstRows = 0;
  // Captures may list different numbers of worst drains; the longest list sets the rows and
  // shorter ones show "-".
  for (const CaptureReport& capture : captures) worstRows = std::max(worstRows, capture.worst.size());
  if (worstRows > 0) {
    table.push_back({"worst drains (ms, line, events)"});
    for (std::size_t i = 0; i < worstRows; ++i) {
      row("  " + std::to_string(i + 1), [i](const CaptureReport& c) {
        if (i >= c.worst.size()) return std::string("-");
        const WorstFigure& worst = c.worst[i];
        return fourDigits(worst.drainMs) + " line " + std::to_string(worst.line) + ", " + std::to_string(worst.events) + " ev";
      });
    }
  }
  if (!comparisons.empty()) {
    // The heading takes the first capture as the baseline without looking at Comparison::baseline,
    // so comparisons passed here must be against capture 0, and `captures` must not be empty when
    // they are given.
    table.push_back({"compared with " + captures.front().name});
    // Turns a function that words a Comparison into one that words a capture, as `row` expects, by
    // finding the comparison that belongs to the capture's column.
    const auto cell = [&](auto text) {
      return [&comparisons, &captures, text](const CaptureReport& capture) {
        // The column number is the element's distance from the front of the vector. This holds
        // only while the capture comes by reference; a copy would have an unrelated address.
        const auto index = static_cast<std::size_t>(&capture - &captures.front());
        const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                        [index](const Comparison& c) { return c.other == index; });
        // The baseline is not the `other` of a comparison with itself, so its column shows "-".
        return found == comparisons.end() ? std::string("-") : text(*found);
      };
    };
    const auto ratio = [](const std::optional<double>& value) {
      return value ? withFormat("%.3f", *value) : std::string("-");
    };
    row("  p50 ratio", cell([&](const Comparison& c) { return ratio(c.p50Ratio); }));
    row("  p99 ratio", cell([&](const Comparison& c) { return ratio(c.p99Ratio); }));
    row("  p-value (Mann-Whitney U)", cell([](const Comparison& c) { return withFormat("%.3g", c.pValue); }));
    row("  verdict", cell([](const Comparison& c) { return c.verdict; }));
  }
  return render(table);
}

// Draws one bar chart per capture, each scaled to its own fullest bin, so bar lengths cannot be
// compared between captures. `width` is the line length aimed at, which long labels may exceed.
std::string terminalHistogram(const std::vector<CaptureReport>& captures, std::size_t width) {
  std::string text;
  for (const CaptureReport& capture : captures) {
    text += "drain histogram of " + capture.name + " (ms, log scale)\n";
    // Ten bins per decade, on edges 10^(k/10), from the smallest to the
    // largest value; zero drains get a bin of their own.
    std::map<int, std::uint64_t> bins;
    std::uint64_t zeros = 0;
    for (const WeightedValue& bucket : capture.histogram) {
      // 0 has no logarithm, so it is counted apart. For 0.25 ms, log10 times 10 is about -6.02 and
      // floor gives bin -7, from 0.1995 to 0.2512; a plain cast would round towards zero and pick
      // bin -6, which starts above the value.
      if (bucket.value <= 0) zeros += bucket.count;
      else bins[static_cast<int>(std::floor(std::log10(bucket.value) * 10))] += bucket.count;
    }
    if (bins.empty() && zeros == 0) {
      text += "  (no lines)\n";
      continue;
    }
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    if (zeros > 0) rows.emplace_back("0", zeros);
    // With zero drains alone there is no first or last bin to walk between.
    if (!bins.empty()) {
      // Walks all bins from first to last, not just those in the map, so that gaps show as rows of
      // 0 and the scale stays even.
      for (int k = bins.begin()->first; k <= bins.rbegin()->first; ++k) {
        const auto found = bins.find(k);
        rows.emplace_back(fourDigits(std::pow(10.0, k / 10.0)) + " - " + fourDigits(std::pow(10.0, (k + 1) / 10.0)),
                          found == bins.end() ? 0 : found->second);
      }
    }
    std::size_t labelWidth = 0;
    std::size_t countWidth = 0;
    std::uint64_t largest = 0;
    for (const auto& [label, count] : rows) {
      labelWidth = std::max(labelWidth, label.size());
      countWidth = std::max(countWidth, std::to_string(count).size());
      largest = std::max(largest, count);
    }
    // The indent, the label, the gap, the count and one space. With width 80, labels of 15 and
    // counts of 4 characters, 24 are used and 56 are left for the bar.
    const std::size_t used = 2 + labelWidth + 2 + countWidth + 1;
    // Compares before subtracting, since the unsigned difference would wrap round on a narrow
    // terminal. Bars get room for at least 10 marks.
    const std::size_t barRoom = width > used + 10 ? width - used : 10;
    for (const auto& [label, count] : rows) {
      const std::string number = std::to_string(count);
      // Rounded up, so that a rare drain still shows: 1 of a largest 1000 with room for 56 gives
      // 0.056, hence one mark. The fullest bin fills the room.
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
  // Both arrays exist even when empty, since capturesFromJson takes a document without "captures"
  // for a foreign one.
  Json document = {{"captures", Json::array()}, {"comparisons", Json::array()}};
  for (const CaptureReport& capture : captures) {
    // Absent values are written as null rather than left out, because the reader asks for each
    // key. An event total below 2^53, up to which a double holds each whole number exactly, is
    // written as an integer, so 12 appears as 12 and not 12.0; a larger one stays a double.
    document["captures"].push_back({
        {"name", capture.name},
        {"lines", capture.lines},
        {"skipped", capture.skipped},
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
    });
  }
  // `baseline` and `other` are written as indices, which count from 0 in the "captures" array
  // above.
  for (const Comparison& comparison : comparisons)
    document["comparisons"].push_back({{"baseline", comparison.baseline},
                                       {"other", comparison.other},
                                       {"p50_ratio", optionalJson(comparison.p50Ratio)},
                                       {"p99_ratio", optionalJson(comparison.p99Ratio)},
                                       {"p_value", comparison.pValue},
                                       {"verdict", comparison.verdict}});
  // A file name need not be UTF-8; JSON text must be.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string csvSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  // The header and the rows are built apart, so a column added, moved or dropped here needs the
  // same change in the loop over the captures.
  std::string text = "name,lines,skipped,truncated_last_line,frequency_hz,frequency_inferred";
  const char* kinds[] = {"drain", "drain_with_events", "drain_without_events"};
  // The same order as the member pointers in the row loop; three kinds of seven figures make 21
  // columns.
  const char* figures[] = {"min", "p50", "p90", "p99", "p999", "max", "mean"};
  for (const char* kind : kinds)
    for (const char* figure : figures) text += std::string(",") + kind + "_" + figure + "_ms";
  text += ",events_total,events_max_per_line,lines_with_events";
  // The capture with the most worst drains sets the number of columns, three for each, so that all
  // rows have the same length.
  std::size_t worstColumns = 0;
  for (const CaptureReport& capture : captures) worstColumns = std::max(worstColumns, capture.worst.size());
  for (std::size_t i = 1; i <= worstColumns; ++i) {
    const std::string n = std::to_string(i);
    for (const char* figure : {"_line", "_drain_ms", "_events"}) text.append(",worst_").append(n).append(figure);
  }
  text += ",p50_ratio,p99_ratio,p_value,verdict\n";
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    text += csvField(capture.name) + "," + std::to_string(capture.lines) + "," + std::to_string(capture.skipped) +
            "," + (capture.truncatedLastLine ? "true" : "false") + "," +
            (capture.frequencyHz ? std::to_string(*capture.frequencyHz) : "") + "," +
            (capture.frequencyInferred ? "true" : "false");
    // Goes through pointers to the optional groups, in the order of `kinds`. A group that is
    // absent still writes its seven commas, with empty fields.
    for (const auto* which : {&capture.drain, &capture.withEvents, &capture.withoutEvents}) {
      for (double DrainFigures::*figure : {&DrainFigures::min, &DrainFigures::p50, &DrainFigures::p90,
                                           &DrainFigures::p99, &DrainFigures::p999, &DrainFigures::max,
                                           &DrainFigures::mean})
        text += "," + (*which ? exact((**which).*figure) : std::string());
    }
    text += "," + integer(capture.eventTotal) + "," + std::to_string(capture.eventMaxPerLine) + "," +
            std::to_string(capture.linesWithEvents);
    for (std::size_t i = 0; i < worstColumns; ++i) {
      // A shorter list is filled up with three empty fields for each drain it lacks.
      if (i < capture.worst.size())
        text += "," + std::to_string(capture.worst[i].line) + "," + exact(capture.worst[i].drainMs) + "," +
                std::to_string(capture.worst[i].events);
      else
        text += ",,,";
    }
    // Takes the first comparison in which this capture is the `other`. A capture without one, such
    // as the baseline, gets four empty fields for the ratios, the p-value and the verdict.
    const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                    [index](const Comparison& c) { return c.other == index; });
    if (found == comparisons.end())
      text += ",,,,";
    else
      text += "," + exactOrEmpty(found->p50Ratio) + "," + exactOrEmpty(found->p99Ratio) + "," +
              exact(found->pValue) + "," + found->verdict;
    text += "\n";
  }
  return text;
}

// A quick look at the first character after a byte order mark and blanks, without parsing: "{"
// alone passes, and capturesFromJson finds out whether the rest holds. Empty or blank text gives
// false.
bool looksLikeJson(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{';
}

// Gives back all captures or none: one bad entry fails the whole document, with `error` set.
// Comparisons in the document are not read, and the stalls of a report stay unset, as jsonSummary
// writes none.
std::optional<std::vector<CaptureReport>> capturesFromJson(std::string_view text, const std::string& source,
                                                           std::string& error) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The last argument turns parse exceptions off, so bad text comes back as a discarded value
  // instead.
  const Json document = Json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) {
    error = source + ": not a report capture, nor valid JSON";
    return std::nullopt;
  }
  std::vector<CaptureReport> captures;
  try {
    // at() and get() throw on a missing key or a value of the wrong type, so the one handler below
    // covers each field without checks of its own.
    for (const Json& entry : document.at("captures")) {
      CaptureReport capture;
      // The source goes in front, so that captures of the same name from two summaries stay apart:
      // "a.txt" in "old.json" becomes "old.json:a.txt".
      capture.name = source + ":" + entry.at("name").get<std::string>();
      capture.lines = entry.at("lines").get<std::uint64_t>();
      capture.skipped = entry.at("skipped").get<std::uint64_t>();
      capture.truncatedLastLine = entry.at("truncated_last_line").get<bool>();
      if (!entry.at("frequency_hz").is_null()) capture.frequencyHz = entry.at("frequency_hz").get<std::int64_t>();
      capture.frequencyInferred = entry.at("frequency_inferred").get<bool>();
      capture.drain = figuresFromJson(entry.at("drain_ms"));
      capture.withEvents = figuresFromJson(entry.at("drain_ms_with_events"));
      capture.withoutEvents = figuresFromJson(entry.at("drain_ms_without_events"));
      const Json& events = entry.at("events");
      // Reads as a double whichever of its two forms, integer or double, jsonSummary chose for the
      // total.
      capture.eventTotal = events.at("total").get<double>();
      capture.eventMaxPerLine = events.at("max_per_line").get<std::int64_t>();
      capture.linesWithEvents = events.at("lines_with_events").get<std::uint64_t>();
      for (const Json& worst : entry.at("worst"))
        capture.worst.push_back({worst.at("line").get<std::uint64_t>(), worst.at("drain_ms").get<double>(),
                                 worst.at("events").get<std::int64_t>()});
      for (const Json& bucket : entry.at("drain_histogram_ms"))
        capture.histogram.push_back({bucket.at(0).get<double>(), bucket.at(1).get<std::uint64_t>()});
      for (const Json& point : entry.at("drain_series_ms"))
        capture.series.push_back({point.at(0).get<std::uint64_t>(), point.at(1).get<std::uint64_t>(),
                                  point.at(2).get<double>(), point.at(3).get<double>()});
      // The histogram is promised in value order, so a document that breaks it is refused here;
      // equal neighbours pass. The exception ends in the handler below, like a missing key.
      if (!std::is_sorted(capture.histogram.begin(), capture.histogram.end(),
                          [](const WeightedValue& a, const WeightedValue& b) { return a.value < b.value; }))
        throw std::invalid_argument("drain_histogram_ms out of order");
      captures.push_back(std::move(capture));
    }
  } catch (const std::exception& failure) {
    error = source + ": not a summary written by pollmeter-summary --json (" + failure.what() + ")";
    return std::nullopt;
  }
  return captures;
}
