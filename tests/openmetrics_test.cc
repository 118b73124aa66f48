// Environment: none.
#include "formats/openmetrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report/milliseconds.h"

namespace {

/// A capture of `lines` lines at 1 GHz: drains of 5, 50 and 500 µs in
/// turn, and 2 events on every fourth line.
CaptureReport captureOf(const std::string& name, std::uint64_t lines) {
  // Going through the tally and reportOf gives the tests a real CaptureReport, with no field set
  // by hand.
  CaptureTally tally(name, InvalidLines::Fail, 2, std::nullopt);
  char room[48];
  for (std::uint64_t line = 1; line <= lines; ++line) {
    const std::int64_t ticks = std::int64_t{5000} * (line % 3 == 0 ? 1 : line % 3 == 1 ? 10 : 100);
    tally.reportLine(line, {printedMilliseconds(ticks, 1'000'000'000, room), ticks, line % 4 == 0 ? 2 : 0});
  }
  std::string error;
  return *reportOf(tally, error);
}

/// The value of the sample of `text` whose name and labels are `series`.
std::string sampleValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  // The space added to the series makes the match end where the labels end, so a longer name or a
  // further label is not taken for it. The value stays text. "missing" equals no expected number,
  // so an absent sample fails the comparison that asked for it.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  return "missing";
}

TEST(LabelTest, AcceptsOnlyValidUnreservedNames) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // The name ends at the first equals sign, so "Zone=eu=1" has the value "eu=1". An empty name or
  // value is refused, and so are names the exposition writes itself, such as le, capture and
  // sdl_version. A single leading underscore is allowed, but __name__ is not.
  for (const Case& c : {Case{"machine=lab-3", true}, Case{"_x1=a b \"c\"", true}, Case{"Zone=eu=1", true},
                        Case{"machine", false}, Case{"=x", false}, Case{"1st=x", false}, Case{"a-b=x", false},
                        Case{"__name__=x", false}, Case{"le=1", false}, Case{"capture=x", false},
                        Case{"variant=x", false}, Case{"sdl_version=2", false}, Case{"machine=", false},
                        Case{"caf\xC3\xA9=x", false}}) {
    std::string error;
    const std::optional<MetricLabel> label = parseLabel(c.text, error);
    EXPECT_EQ(label.has_value(), c.accepted) << c.text << ": " << error;
    if (!label) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
  std::string error;
  EXPECT_EQ(parseLabel("zone=eu=1", error)->value, "eu=1");
  // The two "a" labels are neither neighbours nor equal in value; the repeated name alone is
  // enough to refuse the list.
  EXPECT_FALSE(parseLabels({"a=1", "b=2", "a=3"}, error));
  EXPECT_NE(error.find("given twice"), std::string::npos) << error;
  EXPECT_EQ(parseLabels({"a=1", "b=2"}, error)->size(), 2U);
}

TEST(LabelTest, EscapesValuesAndReplacesBytesThatAreNotUtf8) {
  struct Case {
    const char* value;
    const char* escaped;
  };
  // Backslash, quote and newline are escaped and well-formed UTF-8 passes through. Malformed input
  // becomes U+FFFD (EF BF BD) byte by byte: the overlong C0 AF gives two of them, the surrogate ED
  // A0 80 three. Mind that a \x escape in a C++ literal swallows all hex digits after it when
  // adding a case.
  for (const Case& c : {Case{"plain", "plain"}, Case{"a\\b", "a\\\\b"}, Case{"say \"hi\"", "say \\\"hi\\\""},
                        Case{"two\nlines", "two\\nlines"}, Case{"caf\xC3\xA9", "caf\xC3\xA9"},
                        Case{"\xF0\x9F\x8E\xAE", "\xF0\x9F\x8E\xAE"}, Case{"bad\xFF", "bad\xEF\xBF\xBD"},
                        Case{"cut\xC3", "cut\xEF\xBF\xBD"}, Case{"overlong\xC0\xAF", "overlong\xEF\xBF\xBD\xEF\xBF\xBD"},
                        Case{"surrogate\xED\xA0\x80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}})
    EXPECT_EQ(escapedLabelValue(c.value), c.escaped) << c.value;
}

TEST(ExpositionTest, BucketEdgesRiseGeometricallyFromAMicrosecondToTenSeconds) {
  const std::array<double, kDrainBucketEdges>& edges = drainBucketEdges();
  // Exact equality is meant here: the end edges must be the very doubles that the literals give.
  EXPECT_EQ(edges.front(), 1e-6);
  EXPECT_EQ(edges.back(), 10.0);
  for (std::size_t index = 1; index < edges.size(); ++index) {
    // For example, 0.000005995 / 0.000004642 = 1.2915. Seven decades at nine steps a decade lead
    // from 1e-6 to 10.
    const double step = edges[index] / edges[index - 1];
    // 10^(1/9) = 1.2915, the 4 digits of each edge moving it a little.
    EXPECT_NEAR(step, std::pow(10.0, 1.0 / 9), 0.004) << drainBucketEdgeTexts()[index];
  }
}

TEST(ExpositionTest, CountsEveryDrainInItsBucketAndSumsExactly) {
  const CaptureReport report = captureOf("a.txt", 300);
  const std::string text =
      exposition({{&report, {{"capture", "a.txt"}, {"lab", "x"}}, {}}}, ExpositionFormat::kOpenMetrics);
  // The lookup compares text, so the labels must stand in the order they were given above, with le
  // after them.
  const std::string labels = "capture=\"a.txt\",lab=\"x\"";
  // 100 drains each of 5, 50 and 500 µs.
  EXPECT_EQ(sampleValue(text, "pollmeter_drain_seconds_bucket{" + labels + ",le=\"0.000004642\"}"), "0");
  // Buckets are cumulative: the 5 µs drains lie above the edge of 4.642 µs and below that of 5.995
  // µs, so the count goes from 0 to 100. The edge of 59.95 µs adds the 50 µs drains, that of 599.5
  // µs the rest.
  EXPECT_EQ(sampleValue(text, "pollmeter_drain_seconds_bucket{" + labels + ",le=\"0.000005995\"}"), "100");
  EXPECT_EQ(sampleValue(text, "pollmeter_drain_seconds_bucket{" + labels + ",le=\"0.00005995\"}"), "200");
  EXPECT_EQ(sampleValue(text, "pollmeter_drain_seconds_bucket{" + labels + ",le=\"0.0005995\"}"), "300");
  EXPECT_EQ(sampleValue(text, "pollmeter_drain_seconds_bucket{" + labels + ",le=\"+Inf\"}"), "300");
  EXPECT_EQ(sampleValue(text, "pollmeter_drain_seconds_count{" + labels + "}"), "300");
  // 100 × (5 + 50 + 500) µs = 55500 µs = 0.0555 s.
  EXPECT_DOUBLE_EQ(std::stod(sampleValue(text, "pollmeter_drain_seconds_sum{" + labels + "}")), 0.0555);
  // 75 of the 300 lines are multiples of 4, with 2 events on each.
  EXPECT_EQ(sampleValue(text, "pollmeter_events_total{" + labels + "}"), "150");
  EXPECT_EQ(sampleValue(text, "pollmeter_lines_total{" + labels + "}"), "300");
  EXPECT_EQ(sampleValue(text, "pollmeter_info{" + labels + "}"), "1");
}

TEST(ExpositionTest, EachFormatNamesItsFamiliesAsItsParsersExpect) {
  const CaptureReport first = captureOf("a.txt", 12);
  const CaptureReport second = captureOf("b.txt", 24);
  // The entries point at the two reports, which must outlive both calls of exposition. The empty
  // video_driver must leave no label behind, as the pollmeter_info line expected below shows.
  const std::vector<ExposedCapture> captures = {
      {&first, {{"capture", "a.txt"}}, {{"program", "pollmeter-500"}, {"video_driver", ""}}},
      {&second, {{"capture", "b.txt"}}, {}}};
  const std::string openMetrics = exposition(captures, ExpositionFormat::kOpenMetrics);
  const std::string text = exposition(captures, ExpositionFormat::kPrometheusText);
  for (const char* line : {"# TYPE pollmeter_drain_seconds histogram\n# UNIT pollmeter_drain_seconds seconds\n",
                           "# TYPE pollmeter_events counter\n", "# TYPE pollmeter info\n",
                           "pollmeter_info{capture=\"a.txt\",program=\"pollmeter-500\"} 1\n"})
    EXPECT_NE(openMetrics.find(line), std::string::npos) << line;
  EXPECT_TRUE(openMetrics.ends_with("# EOF\n"));
  // The older text format declares a counter under its full sample name and has no info type, so
  // pollmeter_info is a gauge there. OpenMetrics declares the family without the _total or _info
  // suffix.
  for (const char* line : {"# TYPE pollmeter_events_total counter\n", "# TYPE pollmeter_info gauge\n",
                           "pollmeter_lines_total{capture=\"b.txt\"} 24\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  EXPECT_EQ(text.find("# UNIT"), std::string::npos);
  // Every line is a comment of the format or a sample, once per series.
  const std::regex sample(R"re([a-z_]+(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? [0-9.e+-]+)re");
  for (const std::string* body : {&openMetrics, &text}) {
    std::istringstream lines(*body);
    std::vector<std::string> series;
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("# ")) continue;
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      // The value holds no space but a label value may, so the series is cut at the last space.
      series.push_back(line.substr(0, line.rfind(' ')));
    }
    // Sorting brings equal series together, which adjacent_find needs to see a repeat.
    std::sort(series.begin(), series.end());
    EXPECT_EQ(std::adjacent_find(series.begin(), series.end()), series.end());
  }
}

}  // namespace
