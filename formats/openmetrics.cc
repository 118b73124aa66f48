/*
 * Writes captures as metrics text in the OpenMetrics or the Prometheus format, and checks the
 * extra labels given as KEY=VALUE. exposition() goes family by family rather than capture by
 * capture, because a family's samples have to stand together under one header. Sample lines are
 * the same in both formats; the headers and the end marker differ. Bucket edges are kept as text
 * and parsed from it, so the printed "le" and the edge that drains are counted against are the
 * same number.
 */
#include "formats/openmetrics.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <set>
#include <string>

#include "formats/table.h"
#include "formats/texts.h"

namespace {

/// One metric family as both formats name it: OpenMetrics names the
/// family, the Prometheus text format the sample (a counter's "_total" and
/// an info metric's "_info" included, the info metric a gauge).
struct Family {
  std::string_view name;         ///< the OpenMetrics family
  std::string_view type;         ///< its OpenMetrics type
  std::string_view sampleSuffix; ///< what its one sample adds to the name ("" for a histogram)
  std::string_view unit;         ///< "" for none
  std::string_view help;
};

// OpenMetrics wants a family's name to end in its unit, so "_seconds" and "seconds" have to change
// together.
constexpr Family kDrain{"pollmeter_drain_seconds", "histogram", "", "seconds",
                        "Time one drain of SDL's event queue took, one per report line."};
constexpr Family kEvents{"pollmeter_events", "counter", "_total", "",
                         "Events the report lines counted, those of every pass since the line before."};
constexpr Family kLines{"pollmeter_lines", "counter", "_total", "", "Report lines summed up."};
constexpr Family kInfo{"pollmeter", "info", "_info", "",
                       "What was measured: the program, the SDL and its video driver, the machine."};

/// The length of the UTF-8 sequence at the start of `text`, or 0 when it is
/// not a valid one (overlong forms, surrogates and code points above
/// U+10FFFF included).
std::size_t utf8Length(std::string_view text) {
  // `text` must not be empty, as its first byte is read before any length check. The cast matters
  // where char is signed: bytes from 0x80 up would be negative and miss every range below.
  const auto byte = [&text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // The leads 0xC0 and 0xC1 could only spell ASCII in two bytes, so they fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a lower second byte would spell a code point below U+0800, which fits two bytes;
    // after 0xED a higher one would spell a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The same for four bytes: below 0x90 the code point would fit three, and above 0x8F it would
    // pass U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this has to come before the later bytes
  // are read.
  if (text.size() < length) return 0;
  // Only the second byte has a narrower range; the rest are continuations.
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t index = 2; index < length; ++index)
    if (byte(index) < 0x80 || byte(index) > 0xBF) return 0;
  return length;
}

/// "{a="x",b="y"}", or "" for no labels.
std::string labelSet(const std::vector<MetricLabel>& labels) {
  std::string text;
  for (const MetricLabel& label : labels) {
    // An empty value means the same as no label. The opening brace depends on `text`, not on the
    // position, so skipping the first label still gives a well-formed set.
    if (label.value.empty()) continue;
    text += (text.empty() ? "{" : ",") + label.name + "=\"" + escapedLabelValue(label.value) + "\"";
  }
  return text.empty() ? text : text + "}";
}

/// `labels` with one more at the end.
std::vector<MetricLabel> with(std::vector<MetricLabel> labels, MetricLabel label) {
  // `labels` is a copy, so the caller's identity stays as it was for the next sample.
  labels.push_back(std::move(label));
  return labels;
}

void header(std::string& text, const Family& family, ExpositionFormat format) {
  // OpenMetrics gets the bare family name, as in "pollmeter_events"; the other format gets
  // "pollmeter_events_total".
  if (format == ExpositionFormat::kOpenMetrics) {
    text += "# TYPE " + std::string(family.name) + " " + std::string(family.type) + "\n";
    if (!family.unit.empty()) text += "# UNIT " + std::string(family.name) + " " + std::string(family.unit) + "\n";
    text += "# HELP " + std::string(family.name) + " " + std::string(family.help) + "\n";
    return;
  }
  const std::string name = std::string(family.name) + std::string(family.sampleSuffix);
  const std::string_view type = family.type == "info" ? "gauge" : family.type;
  text += "# HELP " + name + " " + std::string(family.help) + "\n";
  text += "# TYPE " + name + " " + std::string(type) + "\n";
}

/// Integers up to this many ticks are doubles exactly.
constexpr unsigned __int128 kExactTicks = static_cast<unsigned __int128>(1) << 53;

/// The drains' sum in seconds as the exposition writes it: from the pools'
/// ticks where the summary has them, as the one double nearest their sum
/// over the frequency; else from their milliseconds or the mean, to 15
/// significant digits, so that the noise of adding thousands of doubles is
/// not written as figures.
std::string drainSumText(const CaptureReport& report) {
  const auto& withEvents = report.poolWithEvents;
  const auto& withoutEvents = report.poolWithoutEvents;
  // Both pools need their ticks, since one alone would leave out the other's drains, and the
  // frequency must be above zero to divide by it.
  if (withEvents && withoutEvents && withEvents->sumTicks && withoutEvents->sumTicks && report.frequencyHz &&
      *report.frequencyHz > 0) {
    // Adding integers first leaves one rounding, in the division: 3 and 4 ticks at 1000 Hz give 7
    // / 1000 = 0.007. A sum too large for a double to hold exactly goes on to the milliseconds
    // below.
    const unsigned __int128 ticks = *withEvents->sumTicks + *withoutEvents->sumTicks;
    if (ticks < kExactTicks) return exact(static_cast<double>(ticks) / static_cast<double>(*report.frequencyHz));
  }
  // The pools' milliseconds come first, then the mean times the lines (0.5 ms over 2000 lines is 1
  // second), then 0 when there is neither.
  const double seconds = withEvents && withoutEvents ? (withEvents->sumMs + withoutEvents->sumMs) / 1000
                         : report.drain               ? report.drain->mean * static_cast<double>(report.lines) / 1000
                                                      : 0;
  // Rounding through text drops the noise: 0.30000000000000004 becomes 0.3 before exact() sees it.
  return exact(std::stod(formatted("%.15g", seconds)));
}

/// The cumulative count of each finite bucket: every drain counted by its
/// histogram bucket's middle.
std::array<std::uint64_t, kDrainBucketEdges> cumulativeCounts(const CaptureReport& report) {
  std::array<std::uint64_t, kDrainBucketEdges> counts{};
  const std::array<double, kDrainBucketEdges>& edges = drainBucketEdges();
  for (const WeightedValue& bucket : report.histogram) {
    // The histogram is in milliseconds, the edges in seconds.
    const double seconds = bucket.value / 1000;
    // The first edge not below the value, since "le" includes its edge: 10 ms counts under "0.01",
    // 11 ms under "0.01292".
    const auto* edge = std::lower_bound(edges.begin(), edges.end(), seconds);
    // A drain above the last edge is in no finite bucket; it shows only in the "+Inf" sample,
    // which drainSamples takes from the line count.
    if (edge != edges.end()) counts[static_cast<std::size_t>(edge - edges.begin())] += bucket.count;
  }
  // Turns counts for each bucket into running totals, so 2, 0, 3 becomes 2, 2, 5. It has to go
  // upwards, after all drains are placed.
  for (std::size_t index = 1; index < counts.size(); ++index) counts[index] += counts[index - 1];
  return counts;
}

void drainSamples(std::string& text, const ExposedCapture& capture) {
  const std::string name(kDrain.name);
  const std::array<std::uint64_t, kDrainBucketEdges> counts = cumulativeCounts(*capture.report);
  for (std::size_t index = 0; index < kDrainBucketEdges; ++index)
    text += name + "_bucket" +
            labelSet(with(capture.identity, {"le", std::string(drainBucketEdgeTexts()[index])})) + " " +
            std::to_string(counts[index]) + "\n";
  // The "+Inf" bucket and the count must be equal, so both are written from this one text.
  const std::string lines = std::to_string(capture.report->lines);
  text += name + "_bucket" + labelSet(with(capture.identity, {"le", "+Inf"})) + " " + lines + "\n";
  text += name + "_count" + labelSet(capture.identity) + " " + lines + "\n";
  text += name + "_sum" + labelSet(capture.identity) + " " + drainSumText(*capture.report) + "\n";
}

}  // namespace

const std::array<std::string_view, kDrainBucketEdges>& drainBucketEdgeTexts() {
  // Nine edges to a decade from 1 microsecond to 10 seconds, each about 1.292 times the one
  // before. They must stay ascending for the binary search in cumulativeCounts. The text itself is
  // the "le" value, so another spelling of the same number would start a new time series.
  static constexpr std::array<std::string_view, kDrainBucketEdges> kEdges = {
      "0.000001", "0.000001292", "0.000001668", "0.000002154", "0.000002783", "0.000003594",
      "0.000004642", "0.000005995", "0.000007743", "0.00001", "0.00001292", "0.00001668",
      "0.00002154", "0.00002783", "0.00003594", "0.00004642", "0.00005995", "0.00007743",
      "0.0001", "0.0001292", "0.0001668", "0.0002154", "0.0002783", "0.0003594",
      "0.0004642", "0.0005995", "0.0007743", "0.001", "0.001292", "0.001668",
      "0.002154", "0.002783", "0.003594", "0.004642", "0.005995", "0.007743",
      "0.01", "0.01292", "0.01668", "0.02154", "0.02783", "0.03594",
      "0.04642", "0.05995", "0.07743", "0.1", "0.1292", "0.1668",
      "0.2154", "0.2783", "0.3594", "0.4642", "0.5995", "0.7743",
      "1.0", "1.292", "1.668", "2.154", "2.783", "3.594",
      "4.642", "5.995", "7.743", "10.0"};
  return kEdges;
}

const std::array<double, kDrainBucketEdges>& drainBucketEdges() {
  // Parsed once, on the first call, and shared from then on.
  static const std::array<double, kDrainBucketEdges> kValues = [] {
    std::array<double, kDrainBucketEdges> values{};
    for (std::size_t index = 0; index < kDrainBucketEdges; ++index) {
      // from_chars ignores the locale, so the point is read as a decimal point everywhere.
      const std::string_view text = drainBucketEdgeTexts()[index];
      (void)std::from_chars(text.data(), text.data() + text.size(), values[index]);
    }
    return values;
  }();
  return kValues;
}

// parseLabel refuses these names, because a sample may not carry one label twice. A label newly
// set by the exposition has to be added here too.
const std::vector<std::string_view>& reservedLabelNames() {
  static const std::vector<std::string_view> kNames = {"le",        "capture",      "variant", "program",
                                                       "sdl",       "sdl_version",  "video_driver",
                                                       "pollmeter_version", "cpu_model", "cores", "system"};
  return kNames;
}

bool validLabelName(std::string_view name) {
  // The empty check guards front() below. Names with two leading underscores are kept for
  // Prometheus's internal use: "_a1" passes, "__a" and "1a" do not.
  if (name.empty() || name.starts_with("__")) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&letter](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The result is valid UTF-8 whatever bytes come in.
std::string escapedLabelValue(std::string_view value) {
  std::string text;
  text.reserve(value.size());
  while (!value.empty()) {
    const std::size_t length = utf8Length(value);
    if (length == 0) {
      // Writes U+FFFD and drops one byte only, so reading resumes at the next: 0xC3 followed by
      // "A" gives the replacement character and then "A".
      text += "\xEF\xBF\xBD";
      value.remove_prefix(1);
      continue;
    }
    // Testing the first byte is enough, as no byte of a longer sequence is below 0x80.
    const char c = value.front();
    if (c == '\\') text += "\\\\";
    else if (c == '"') text += "\\\"";
    else if (c == '\n') text += "\\n";
    else text.append(value.substr(0, length));
    value.remove_prefix(length);
  }
  return text;
}

std::optional<MetricLabel> parseLabel(std::string_view text, std::string& error) {
  // Splits at the first "=", so "a=b=c" is the name "a" with the value "b=c".
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    error = "--label " + std::string(text) + ": not KEY=VALUE";
    return std::nullopt;
  }
  MetricLabel label{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  if (!validLabelName(label.name)) {
    error = "--label " + std::string(text) + ": \"" + label.name +
            "\" is not a label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with __)";
    return std::nullopt;
  }
  const std::vector<std::string_view>& reserved = reservedLabelNames();
  if (std::find(reserved.begin(), reserved.end(), label.name) != reserved.end()) {
    error = "--label " + std::string(text) + ": \"" + label.name + "\" is a label that the exposition sets itself";
    return std::nullopt;
  }
  // labelSet would drop such a label without a word, so it is refused here.
  if (label.value.empty()) {
    error = "--label " + std::string(text) + ": an empty value, which OpenMetrics takes as no label";
    return std::nullopt;
  }
  return label;
}

std::optional<std::vector<MetricLabel>> parseLabels(const std::vector<std::string>& texts, std::string& error) {
  std::vector<MetricLabel> labels;
  // Only detects repeats; the vector keeps the labels in the order given.
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    std::optional<MetricLabel> label = parseLabel(text, error);
    if (!label) return std::nullopt;
    // A repeated name is refused even when its value is the same.
    if (!seen.insert(label->name).second) {
      error = "--label " + text + ": \"" + label->name + "\" is given twice";
      return std::nullopt;
    }
    labels.push_back(std::move(*label));
  }
  return labels;
}

// Each capture's `report` must be set, as it is read without a check. Identities must differ
// between captures, or two samples would claim the same series.
std::string exposition(const std::vector<ExposedCapture>& captures, ExpositionFormat format) {
  std::string text;
  header(text, kDrain, format);
  for (const ExposedCapture& capture : captures) drainSamples(text, capture);
  header(text, kEvents, format);
  for (const ExposedCapture& capture : captures)
    text += std::string(kEvents.name) + "_total" + labelSet(capture.identity) + " " +
            decimal(capture.report->eventTotalExact) + "\n";
  header(text, kLines, format);
  for (const ExposedCapture& capture : captures)
    text += std::string(kLines.name) + "_total" + labelSet(capture.identity) + " " +
            std::to_string(capture.report->lines) + "\n";
  header(text, kInfo, format);
  for (const ExposedCapture& capture : captures) {
    // The info sample starts with the same identity as the other samples, so that it can be joined
    // to them; its value is a constant 1 and the facts are in the labels.
    std::vector<MetricLabel> labels = capture.identity;
    labels.insert(labels.end(), capture.info.begin(), capture.info.end());
    text += std::string(kInfo.name) + "_info" + labelSet(labels) + " 1\n";
  }
  // OpenMetrics requires this as the last line, so nothing may be appended after it.
  if (format == ExpositionFormat::kOpenMetrics) text += "# EOF\n";
  return text;
}
