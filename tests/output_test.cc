// Environment: none.
#include "summary/output.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

CaptureReport sampleCapture(const std::string& name, std::int64_t scale) {
  CaptureTally tally(name, InvalidLines::Fail, 2, std::nullopt);
  char room[48];
  for (std::uint64_t line = 1; line <= 300; ++line) {
    const auto ticks = static_cast<std::int64_t>(7000 + (line * 37) % 5000) * scale;
    tally.reportLine(line, {printedMilliseconds(ticks, 1'000'000'000, room), ticks, line % 10 == 0 ? 3 : 0});
  }
  std::string error;
  return *reportOf(tally, error);
}

TEST(JsonSummaryTest, HasTheDocumentedKeysAndReadsBackAsTheSameCaptures) {
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2)};
  const std::string text = jsonSummary(captures, compare(captures));
  const nlohmann::json document = nlohmann::json::parse(text);
  const nlohmann::json& first = document.at("captures").at(0);
  for (const char* key : {"name", "lines", "skipped", "truncated_last_line", "frequency_hz", "frequency_inferred",
                          "drain_ms", "drain_ms_with_events", "drain_ms_without_events", "events", "worst", "runs", "blocks"})
    EXPECT_TRUE(first.contains(key)) << key;
  for (const char* key : {"min", "p50", "p90", "p99", "p999", "max", "mean"})
    EXPECT_TRUE(first.at("drain_ms").contains(key)) << key;
  EXPECT_EQ(first.at("worst").at(0).at("drain_ms"), first.at("drain_ms").at("max"));
  const nlohmann::json& comparison = document.at("comparisons").at(0);
  EXPECT_EQ(comparison.at("verdict"), "slower");
  for (const char* key : {"baseline", "other", "units", "baseline_units", "other_units", "p50_ratio",
                          "p50_ratio_interval", "p99_ratio", "p99_ratio_interval", "interval_level",
                          "threshold_percent", "within_threshold", "lines_p_value", "note"})
    EXPECT_TRUE(comparison.contains(key)) << key;
  EXPECT_EQ(comparison.at("units"), "blocks");
  EXPECT_EQ(first.at("runs").size(), 1U);

  std::string error;
  const auto readBack = capturesFromJson(text, "saved.json", error);
  ASSERT_TRUE(readBack) << error;
  ASSERT_EQ(readBack->size(), 2U);
  EXPECT_EQ((*readBack)[0].name, "saved.json:a.txt");
  // Everything else is the same, so the comparisons and the output are too.
  std::vector<CaptureReport> renamed = *readBack;
  for (std::size_t i = 0; i < renamed.size(); ++i) {
    renamed[i].name = captures[i].name;
    for (WorstFigure& drain : renamed[i].worst) drain.source = captures[i].name;
  }
  EXPECT_EQ(jsonSummary(renamed, compare(renamed)), text);
}

TEST(JsonSummaryTest, RejectsOtherDocuments) {
  for (const char* text : {"{", "{}", R"({"captures": [{"name": "x"}]})", "[1, 2]"}) {
    std::string error;
    EXPECT_FALSE(capturesFromJson(text, "other.json", error)) << text;
    EXPECT_TRUE(error.starts_with("other.json: ")) << error;
  }
  EXPECT_TRUE(looksLikeJson("\xEF\xBB\xBF \r\n{"));
  EXPECT_FALSE(looksLikeJson("time: 0.013ms"));
}

TEST(TextSummaryTest, PutsCapturesSideBySideWithTheComparisonLast) {
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2)};
  const std::string text = textSummary(captures, compare(captures));
  EXPECT_TRUE(text.starts_with("capture")) << text;
  EXPECT_NE(text.find("a.txt  "), std::string::npos) << text;
  EXPECT_NE(text.find("  p50 ratio"), std::string::npos) << text;
  EXPECT_NE(text.find("slower\n"), std::string::npos) << text;
}

TEST(CsvSummaryTest, HasAHeaderAndOneRowPerCaptureOfTheSameWidth) {
  const std::vector<CaptureReport> captures = {sampleCapture("a,b.txt", 1), sampleCapture("c.txt", 2)};
  const std::string text = csvSummary(captures, compare(captures));
  std::vector<std::size_t> commas;
  std::size_t count = 0;
  bool quoted = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) ++count;
    if (c == '\n') commas.push_back(std::exchange(count, 0));
  }
  ASSERT_EQ(commas.size(), 3U) << text;
  EXPECT_EQ(commas[1], commas[0]);
  EXPECT_EQ(commas[2], commas[0]);
  EXPECT_NE(text.find("\n\"a,b.txt\",300,"), std::string::npos) << text;
}

}  // namespace

TEST(TerminalHistogramTest, SpansTheOccupiedBinsAndFoldsLongGaps) {
  CaptureReport capture;
  capture.name = "run.txt";
  // 0.004 ms drains; 0.0065 ms, one empty bin further; an outlier at 8 ms.
  capture.histogram = {{0.004, 500}, {0.0065, 3}, {8.0, 1}};
  const std::string text = terminalHistogram({capture}, 60);
  EXPECT_EQ(text,
            "drain histogram of run.txt (ms, log scale)\n"
            "  0.003981 - 0.005012      500 #############################\n"
            "  0.005012 - 0.006310        0\n"
            "  0.006310 - 0.007943        3 #\n"
            "     0.007943 - 7.943  (empty)\n"
            "        7.943 - 10.00        1 #\n")
      << text;
}
