// Environment: none.
#include "formats/bmf.h"
#include "formats/csv.h"
#include "formats/json_read.h"
#include "formats/json_write.h"
#include "formats/markdown.h"
#include "formats/table.h"
#include "formats/terminal_histogram.h"
#include "formats/text.h"
#include "formats/texts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

CaptureReport sampleCapture(const std::string& name, std::int64_t scale) {
  CaptureTally tally(name, InvalidLines::Fail, 2, std::nullopt);
  char room[48];
  for (std::uint64_t line = 1; line <= 300; ++line) {
    const auto ticks = static_cast<std::int64_t>(7000 + (line * 37) % 5000) * scale;
    // Every tenth line carries 3 events, so a capture has 30 lines with events and 90 events in
    // total. The expected errors for totals of 2, 89 and 91 depend on these counts.
    tally.reportLine(line, {printedMilliseconds(ticks, 1'000'000'000, room), ticks, line % 10 == 0 ? 3 : 0});
  }
  std::string error;
  return *reportOf(tally, error);
}

// Two halves: the keys are looked up in the parsed text, then the text goes through the reader and
// the writer again. The second half catches a figure that is written but lost or rounded on the
// way back.
TEST(JsonSummaryTest, HasTheDocumentedKeysAndReadsBackAsTheSameCaptures) {
  // Scale 2 doubles each line's ticks, so the second capture is exactly twice as slow as the
  // first. That is far beyond any noise between blocks and makes the verdict "slower" certain
  // enough to assert.
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2)};
  const std::string text = jsonSummary(captures, compare(captures));
  const nlohmann::json document = nlohmann::json::parse(text);
  const nlohmann::json& first = document.at("captures").at(0);
  for (const char* key : {"name", "lines", "skipped", "truncated_last_line", "frequency_hz", "frequency_inferred",
                          "drain_ms", "drain_ms_with_events", "drain_ms_without_events", "events", "worst", "runs", "blocks"})
    EXPECT_TRUE(first.contains(key)) << key;
  for (const char* key : {"min", "p50", "p90", "p99", "p999", "max", "mean"})
    EXPECT_TRUE(first.at("drain_ms").contains(key)) << key;
  // The worst drains are listed largest first, so the head of the list has to be the maximum. The
  // reader enforces the same rule.
  EXPECT_EQ(first.at("worst").at(0).at("drain_ms"), first.at("drain_ms").at("max"));
  const nlohmann::json& comparison = document.at("comparisons").at(0);
  EXPECT_EQ(comparison.at("verdict"), "slower");
  for (const char* key : {"baseline", "other", "units", "baseline_units", "other_units", "baseline_units_left_out",
                          "other_units_left_out", "p50_ratio", "p50_ratio_interval", "p99_ratio", "p99_ratio_interval",
                          "interval_level", "threshold_percent", "within_threshold", "lines_p_value",
                          "units_to_resolve", "note"})
    EXPECT_TRUE(comparison.contains(key)) << key;
  // Each capture here holds a single run, which gives no spread between runs to compare, so the
  // comparison falls back on blocks of lines.
  EXPECT_EQ(comparison.at("units"), "blocks");
  EXPECT_EQ(first.at("runs").size(), 1U);

  std::string error;
  const auto readBack = capturesFromJson(text, "saved.json", error);
  ASSERT_TRUE(readBack) << error;
  ASSERT_EQ(readBack->size(), 2U);
  // Captures read back are named after the document as well as the original file, which keeps
  // equal names from two summaries apart.
  EXPECT_EQ((*readBack)[0].name, "saved.json:a.txt");
  // Everything else is the same, so the comparisons and the output are too.
  std::vector<CaptureReport> renamed = *readBack;
  // The prefix is taken off both the capture's name and the source of each worst drain before
  // anything is compared again. Left in either place, it could make the texts differ although the
  // figures agree.
  for (std::size_t i = 0; i < renamed.size(); ++i) {
    renamed[i].name = captures[i].name;
    for (WorstFigure& drain : renamed[i].worst) drain.source = captures[i].name;
  }
  // Comparing whole texts covers each written figure at once, including its digits. The
  // comparisons are computed anew from the captures read back, so the data they need must have
  // survived too.
  EXPECT_EQ(jsonSummary(renamed, compare(renamed)), text);
}

TEST(JsonSummaryTest, RejectsOtherDocuments) {
  // In order: an object cut short, one without captures, a capture with nothing but a name, and a
  // document that is valid JSON but not an object. Each error must begin with the name passed in,
  // so that a user with several files knows which one failed.
  for (const char* text : {"{", "{}", R"({"captures": [{"name": "x"}]})", "[1, 2]"}) {
    std::string error;
    EXPECT_FALSE(capturesFromJson(text, "other.json", error)) << text;
    EXPECT_TRUE(error.starts_with("other.json: ")) << error;
  }
  // A UTF-8 byte order mark, blanks and line ends may precede the brace; the check must skip them
  // all before it decides.
  EXPECT_TRUE(looksLikeJson("\xEF\xBB\xBF \r\n{"));
  EXPECT_FALSE(looksLikeJson("time: 0.013ms"));
}

// Each case edits one valid capture so that it breaks a chosen rule, then expects the reason for
// that rule and no other. The order of the reader's checks matters: an edit that breaks two rules
// reports whichever is tested first.
TEST(JsonSummaryTest, RefusesFiguresThatDisagreeWithEachOther) {
  using nlohmann::json;
  const json valid = json::parse(jsonSummary({sampleCapture("a.txt", 1)}, {}));
  const json& figures = valid.at("captures").at(0).at("drain_ms");
  // The limits are taken from the document itself, so edits such as min / 2 or max * 2 stay
  // outside the range even if the sample's ticks are changed.
  const double min = figures.at("min");
  const double max = figures.at("max");
  const auto at = [](const char* pointer) { return json::json_pointer(pointer); };
  const struct {
    const char* change;
    // Receives the first capture of a fresh copy of the document and changes it in place.
    std::function<void(json&)> make;
    const char* why;  ///< "" when the document is still read
  } cases[] = {
      {"mean 1000 ms beside a max of 0.012 ms", [](json& c) { c["drain_ms"]["mean"] = 1000.0; },
       "drain_ms: mean outside [min, max]"},
      {"a kind's mean outside its extremes", [](json& c) { c["drain_ms_with_events"]["mean"] = 0.0; },
       "drain_ms_with_events: mean outside [min, max]"},
      {"the mean of equal drains a bit above them", [max](json& c) {
         // One representable step above the maximum is what rounding can do to a mean, so it must
         // be accepted. The mean of the lines without events moves with it; otherwise the overall
         // mean would lie outside its kinds' means and be refused for that instead.
         c["drain_ms"]["mean"] = std::nextafter(max, 1.0);
         c["drain_ms_without_events"]["mean"] = std::nextafter(max, 1.0);
       }, ""},
      {"p90 above p99", [](json& c) { c["drain_ms"]["p90"] = c["drain_ms"]["p999"]; },
       "drain_ms: percentiles out of order"},
      {"a min below that of both kinds", [min](json& c) { c["drain_ms"]["min"] = min / 2; },
       "drain_ms: min or max is not that of its kinds of lines"},
      {"a mean above both kinds' means", [max](json& c) { c["drain_ms"]["mean"] = max; },
       "drain_ms: mean outside its kinds' means"},
      {"a worst drain above the max", [max](json& c) { c["worst"][0]["drain_ms"] = max * 2; },
       "worst: the first is not drain_ms.max"},
      {"a worst drain below the min", [min](json& c) { c["worst"][1]["drain_ms"] = min / 2; },
       "worst: a drain below drain_ms.min"},
      {"a worst line 10^9 in a capture of 300", [](json& c) { c["worst"][0]["line"] = 1'000'000'000; },
       "worst: a line after the last line of drain_series_ms"},
      {"a worst drain of more events than any line", [](json& c) { c["worst"][0]["events"] = 4; },
       "worst: more events than events.max_per_line"},
      {"an events total below the largest count", [](json& c) { c["events"]["total"] = 2; },
       "events: total outside [max_per_line, max_per_line x lines_with_events]"},
      {"an events total above the largest count times the lines", [](json& c) { c["events"]["total"] = 91; },
       "events: total outside [max_per_line, max_per_line x lines_with_events]"},
      {"lines with events but no largest count", [](json& c) { c["events"]["max_per_line"] = 0; },
       "events: total, max_per_line and lines_with_events disagree on whether there were any"},
      {"the pool's events total not the total", [](json& c) { c["pool"]["events_total"] = "89"; },
       "pool.events_total is not events.total"},
      {"a histogram value below the min", [min](json& c) { c["drain_histogram_ms"][0][0] = min / 2; },
       "drain_histogram_ms: a value outside [min, max]"},
      {"a series that spans fewer lines", [](json& c) { c["drain_series_ms"].erase(c["drain_series_ms"].size() - 1); },
       "drain_series_ms spans fewer lines than lines"},
      {"a series point above the max", [max](json& c) { c["drain_series_ms"][0][3] = max * 2; },
       "drain_series_ms: a drain outside [min, max]"},
      {"a run's p99 ten times the max", [max](json& c) { c["runs"][0][1] = max * 10; },
       "runs, blocks or machines: a figure outside [min, max]"},
      {"65 blocks", [](json& c) { c["blocks"] = json(65, c["blocks"][0]); },
       "more runs, blocks or machines than lines, or than a summary holds"},
      {"a stall after the last line", [max](json& c) {
         c["stalls"] = {{"factor", 100}, {"bar_ms", nullptr}, {"count", 1}, {"kept", {{100'000, max}}},
                        {"patterns", json::array()}};
       }, "stalls.kept: a line after the last line of drain_series_ms, or a drain outside [min, max]"},
      {"an inferred frequency that is none", [](json& c) { c["frequency_hz"] = nullptr; },
       "frequency_inferred without frequency_hz"},
      {"a pool's min not its kind's", [min](json& c) { c["pool"]["without_events"]["min_ms"] = min / 2; },
       "pool: min_ms or max_ms is not that of its kind of lines"},
  };
  for (const auto& c : cases) {
    // A copy for each case keeps one edit from leaking into the next.
    json changed = valid;
    c.make(changed[at("/captures/0")]);
    std::string error;
    const auto read = capturesFromJson(changed.dump(), "x.json", error);
    if (*c.why == '\0') {
      EXPECT_TRUE(read) << c.change << ": " << error;
      continue;
    }
    EXPECT_FALSE(read) << c.change;
    // The whole message is compared, not just the failure, since a document refused for the wrong
    // reason would hide a rule that no longer works.
    EXPECT_EQ(error, std::string("x.json: not a summary written by pollmeter-summary --json (") + c.why + ")")
        << c.change;
  }
}

// The limit applies to what is built in memory, not to the length of the text. 40,000 times "[]"
// is about 120 KB of text, well under the 1 MiB bound, yet takes more than that as parsed values.
TEST(JsonSummaryTest, BuildsOnlyWhatASummaryHoldsAndRefusesMoreWhateverItsShape) {
  const std::string valid = jsonSummary({sampleCapture("a.txt", 1)}, {});
  // Joins `count` copies of `element` into the text of a JSON array, with a comma before each copy
  // but the first.
  const auto many = [](const char* element, int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) text += (i == 0 ? "" : ",") + std::string(element);
    return text + "]";
  };
  std::string error;
  // A bound of 1 MiB, so that the documents beyond it stay small enough
  // for the sanitizers' builds.
  constexpr std::size_t kBound = std::size_t{1} << 20;
  // Members of other names, however large, are skipped unbuilt.
  // Each of these would take more than the bound once built.
  for (const auto& [element, count] : {std::pair{"[]", 40'000}, std::pair{"{\"a\": [1, {}]}", 20'000}}) {
    // Dropping the first character removes the summary's opening brace, so its members follow the
    // padding inside one object. The padding comes first, which means the reader meets it before
    // any member it needs.
    const std::string padded = "{\"padding\": " + many(element, count) + ", " + valid.substr(1);
    const auto read = capturesFromJson(padded, "padded.json", error, kBound);
    ASSERT_TRUE(read) << element << ": " << error;
    // The summary after the skipped padding must still be read in full, not merely accepted.
    EXPECT_EQ(read->front().lines, 300U);
  }
  // Where a summary has an array, one of a length no summary has is
  // refused before it is built whole.
  for (const auto& [element, count] : {std::pair{"0", 40'000}, std::pair{"[]", 20'000},
                                      std::pair{"{}", 20'000}, std::pair{"\"\"", 20'000}}) {
    for (const char* member : {"worst", "drain_histogram_ms", "captures"}) {
      // The array sits under a name the reader knows, so it cannot be skipped as padding is. This
      // capture also lacks its other members, but the size must be the reason reported, which
      // shows that reading stops at the bound.
      const std::string hostile =
          std::string("{\"captures\": [{\"") + member + "\": " + many(element, count) + "}]}";
      EXPECT_FALSE(capturesFromJson(hostile, "x.json", error, kBound)) << member << " of " << element;
      EXPECT_EQ(error, "x.json: not a summary written by pollmeter-summary --json (larger than any summary once read "
                       "(1 MiB))") << member << " of " << element;
    }
  }
}

// Removes what the earlier layout did not have from a current summary, then checks that it can
// still be read and shown, with a note in place of a verdict.
TEST(JsonSummaryTest, ComparesASummaryWrittenWithoutUnitsWithANoteAndNoVerdict) {
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2)};
  nlohmann::json document = nlohmann::json::parse(jsonSummary(captures, compare(captures)));
  // Summaries of this layout were written before documents named a schema.
  document.erase("schema");
  // Without runs and blocks there are no units left to draw an interval from. The drains still
  // differ by a factor of 2, so the missing verdict can only come from the missing units.
  for (nlohmann::json& capture : document.at("captures")) {
    capture.erase("runs");
    capture.erase("blocks");
  }
  std::string error;
  const auto older = capturesFromJson(document.dump(), "old.json", error);
  ASSERT_TRUE(older) << error;
  ASSERT_EQ((*older)[0].runs.size(), 1U) << "a summary is one run of its own figures";
  EXPECT_TRUE((*older)[0].blocks.empty());
  const Comparison comparison = compare(*older).at(0);
  EXPECT_EQ(comparison.result.verdict, Verdict::kNone);
  EXPECT_NE(comparison.note.find("without its blocks"), std::string::npos) << comparison.note;
  // The note has to reach the printed summary under the prefixed name of the compared capture, not
  // just be stored in the comparison.
  EXPECT_NE(textSummary(*older, {comparison}).find("note: old.json:b.txt: a summary written without its blocks"),
            std::string::npos);
}

/// Every line of `text` matches `line`.
void expectEveryLine(const std::string& text, const std::regex& line) {
  // After the loop, `start` is just past the last line end. It equals the size only if nothing
  // follows that line end, so an unfinished last line, which the loop never matches, fails here.
  // An empty text passes.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
  EXPECT_EQ(start, text.size()) << "the last line ends with a line end";
}

TEST(MarkdownSummaryTest, IsOneTableOfSevenColumnsUnderItsHeading) {
  const std::vector<CaptureReport> captures = {sampleCapture("a|b.txt", 1), sampleCapture("c.txt", 2)};
  const std::string text = markdownSummary(captures, compare(captures), "machine: test");
  ASSERT_TRUE(text.starts_with("machine: test\n\n| capture |")) << text;
  // Cuts from the first bar up to and including the table's last line end, which expectEveryLine
  // needs. If no note follows, find gives npos, the length wraps to a huge number, and substr
  // takes the rest of the text.
  const std::string table = text.substr(text.find('|'), text.find("\n\nnote") - text.find('|') + 1);
  // A cell holds no unescaped bar; the separator row aligns the numbers.
  const std::string cell = R"( (?:[^|\\]|\\\|)*? \|)";
  std::string row = "\\|";
  for (int column = 0; column < 7; ++column) row += cell;
  // The alternative after the row is the separator line, whose three cells ending in a colon
  // right-align the second, third and fifth columns.
  expectEveryLine(table, std::regex(row + R"(|\|---\|---:\|---:\|---\|---:\|---\|---\|)"));
  EXPECT_NE(table.find("| a\\|b.txt | 1 |"), std::string::npos) << table;
  EXPECT_NE(table.find("| baseline |"), std::string::npos) << table;
  EXPECT_NE(table.find(" [") , std::string::npos) << "the ratio's interval: " << table;
  EXPECT_NE(table.find("| slower |"), std::string::npos) << table;
}

TEST(BmfSummaryTest, GivesEachCaptureItsMetricsWithTheIntervalsBounds) {
  // The default-constructed report has no lines. It must be left out rather than written with
  // empty or zero metrics, so three captures give two entries.
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2),
                                               CaptureReport{}};
  const nlohmann::json document = nlohmann::json::parse(bmfSummary(captures, compare(captures)));
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.size(), 2U) << "a capture without lines has no metrics";
  for (const auto& [name, metrics] : document.items()) {
    for (const auto& [metric, measure] : metrics.items()) {
      ASSERT_TRUE(measure.at("value").is_number()) << name << " " << metric;
      for (const char* bound : {"lower_value", "upper_value"}) {
        if (measure.contains(bound)) {
          EXPECT_TRUE(measure.at(bound).is_number()) << name << " " << metric;
        }
      }
      // A metric without a lower bound is skipped, but one that has it must have the upper bound
      // too: at() throws on a missing key and fails the test.
      if (!measure.contains("lower_value")) continue;
      EXPECT_LE(measure.at("lower_value").get<double>(), measure.at("value").get<double>());
      EXPECT_GE(measure.at("upper_value").get<double>(), measure.at("value").get<double>());
    }
  }
  EXPECT_FALSE(document.at("a.txt").at("drain_p50_ms").contains("lower_value")) << "the baseline has no interval";
  EXPECT_TRUE(document.at("b.txt").at("drain_p50_ms").contains("upper_value"));
  // The parser yields an unsigned number only for a whole one without fraction or exponent, so
  // this fails if the line count is written as 300.0.
  EXPECT_TRUE(document.at("b.txt").at("lines").at("value").is_number_unsigned());
}

TEST(TextSummaryTest, PutsCapturesSideBySideWithTheComparisonLast) {
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2)};
  const std::string text = textSummary(captures, compare(captures));
  EXPECT_TRUE(text.starts_with("capture")) << text;
  EXPECT_NE(text.find("a.txt  "), std::string::npos) << text;
  EXPECT_NE(text.find("  p50 ratio"), std::string::npos) << text;
  // The verdict directly before the line end shows that the compared capture's column is the last
  // one in its row.
  EXPECT_NE(text.find("slower\n"), std::string::npos) << text;
}

/// A comparison by runs whose p50 interval is [lower, upper], its verdict
/// made at `threshold` % as the comparison makes it.
Comparison comparisonWith(double lower, double upper, double threshold = 2, std::size_t runs = 10) {
  Comparison comparison;
  comparison.units = ComparisonUnits::kRuns;
  comparison.thresholdPercent = threshold;
  comparison.result.baselineUnits = comparison.result.otherUnits = runs;
  // The estimate is the geometric mean of the bounds, the middle on a ratio's logarithmic scale:
  // [1.03, 1.10] gives about 1.064. Mirroring the interval to [1 / upper, 1 / lower] then gives
  // exactly the reciprocal, up to rounding.
  comparison.result.p50 = RatioInterval{std::sqrt(lower * upper), lower, upper, 0.95};
  comparison.result.verdict = verdictOf(*comparison.result.p50, threshold, comparison.result.withinThreshold);
  // The number of units still needed is filled in only for an inconclusive verdict, the one whose
  // text mentions it.
  if (comparison.result.verdict == Verdict::kInconclusive)
    comparison.result.unitsToResolve = resolvingUnits(*comparison.result.p50, runs, threshold);
  return comparison;
}

// At 2 %, an interval wholly beyond 1.02 is plainly slower; one above 1 that crosses 1.02 gets its
// range; one above 1 that ends at 1.02 is under the threshold. Touching 1 makes it the same, and
// passing the threshold on both sides makes it inconclusive.
TEST(VerdictTextTest, SaysWhatTheIntervalSaysAndMirrorsIt) {
  const struct {
    double lower, upper;
    const char* slower;
    // Percentages for faster come from the reciprocal. [1.006, 1.025] mirrors to about [0.976,
    // 0.994], where 1 minus the ratio would give 2.4 %, but the expected text has the same 2.5 %
    // as the slower side.
    const char* faster;  // the same interval mirrored: 1 / [upper, lower]
  } cases[] = {
      {1.03, 1.10, "slower", "faster"},
      {1.006, 1.025, "slower by 0.6-2.5 % (not clearly beyond 2 %)", "faster by 0.6-2.5 % (not clearly beyond 2 %)"},
      {1.0004, 1.5, "slower by 0.04-50.0 % (not clearly beyond 2 %)", "faster by 0.04-50.0 % (not clearly beyond 2 %)"},
      {1.005, 1.02, "slower by under 2 %", "faster by under 2 %"},
      {0.99, 1.01, "same within 2 %", "same within 2 %"},
      {1.0, 1.02, "same within 2 %", "same within 2 %"},
      {0.98, 1.03, "inconclusive (about 64 runs of each would resolve it)",
       "inconclusive (about 64 runs of each would resolve it)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdictText(comparisonWith(c.lower, c.upper)), c.slower) << c.lower << " " << c.upper;
    EXPECT_EQ(verdictText(comparisonWith(1 / c.upper, 1 / c.lower)), c.faster) << c.lower << " " << c.upper;
  }
  // The expected counts fit runs x (ln(upper / lower) / ln(1 + threshold))², rounded up. Here that
  // is 10 x (0.0200 / 0.00499)², about 160.8, so 161; for [0.98, 1.03] at 2 % it is about 63.1, so
  // 64.
  EXPECT_EQ(verdictText(comparisonWith(0.99, 1.01, 0.5)), "inconclusive (about 161 runs of each would resolve it)");
  EXPECT_EQ(verdictText(comparisonWith(0.99, 1.01, 0)), "inconclusive") << "no number of runs reaches a width of 0";
  Comparison duets = comparisonWith(0.98, 1.03);
  duets.units = ComparisonUnits::kDuetPairs;
  EXPECT_EQ(verdictText(duets), "inconclusive (about 64 duet pairs would resolve it)");
  // A comparison that was never given a verdict or an interval prints a dash.
  EXPECT_EQ(verdictText(Comparison{}), "-");
}

TEST(VerdictTextTest, UnitsLeftOutForAZeroP50AreANoteBesideTheUnitsCounted) {
  std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("b.txt", 2)};
  Comparison comparison = comparisonWith(1.03, 1.10);
  // The index of the compared capture, from which the notes take the name b.txt.
  comparison.other = 1;
  // With nothing left out on either side there must be no note at all, not one that counts 0.
  EXPECT_EQ(comparisonNotes(captures, {comparison}), "");
  const struct {
    std::size_t baseline, other;
    const char* note;
  } cases[] = {
      {2, 0, "note: b.txt: 2 of the baseline's 10 runs left out of the p50 ratio: their p50 is 0, a drain under "
             "the clock's tick\n"},
      {0, 1, "note: b.txt: 1 of its 10 runs left out of the p50 ratio: their p50 is 0, a drain under the clock's "
             "tick\n"},
      {3, 1, "note: b.txt: 1 of its 10 runs and 3 of the baseline's 10 runs left out of the p50 ratio: their p50 is "
             "0, a drain under the clock's tick\n"},
  };
  for (const auto& c : cases) {
    // The comparison is reused, so both counts are set each time. A side with a count of 0 is not
    // mentioned, and when both have one the compared capture comes before the baseline.
    comparison.result.baselineLeftOut = c.baseline;
    comparison.result.otherLeftOut = c.other;
    EXPECT_EQ(comparisonNotes(captures, {comparison}), c.note);
  }
  comparison.units = ComparisonUnits::kPairs;
  // Leaving out a pair removes one unit from both sides, so both counts are 2 for the same two
  // pairs. Adding them up would wrongly report 4.
  comparison.result.baselineLeftOut = comparison.result.otherLeftOut = 2;
  EXPECT_EQ(comparisonNotes(captures, {comparison}),
            "note: b.txt: 2 of the 10 pairs left out of the p50 ratio: their p50 is 0, a drain under the clock's "
            "tick\n")
      << "a pair once, not once a side";
}

TEST(PrintableTest, ShowsControlsAndBrokenUtf8EscapedAndKeepsTheRest) {
  // Some literals are split, as in "\x9b" "31m", because a hex escape takes in every hex digit
  // after it and would swallow the 31. Malformed UTF-8 is escaped byte by byte, while well-formed
  // characters pass through unless they are controls.
  const struct {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"ESC of a colour sequence", "a\x1b[31mb", "a\\x1b[31mb"},
      {"line feed", "a\nb", "a\\x0ab"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"tab", "a\tb", "a\\x09b"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 CSI as UTF-8 (U+009B)", "a\xc2\x9b" "31m", "a\\xc2\\x9b" "31m"},
      {"C1 NEL as UTF-8 (U+0085)", "\xc2\x85", "\\xc2\\x85"},
      {"a lone C1 byte", "a\x9b" "31m", "a\\x9b" "31m"},
      {"U+00A0, the first after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
      {"two-, three- and four-byte UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a sequence cut short", "\xe2\x82", "\\xe2\\x82"},
      {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"a Latin-1 file name", "caf\xe9.txt", "caf\\xe9.txt"},
      {"a backslash stays", "C:\\run\\a.txt", "C:\\run\\a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(printable(c.text), c.shown);
    // Escaping twice must change nothing, so text may pass through more than one printing step.
    // This works because backslashes are left alone; the price is that a name containing the four
    // characters \x1b looks the same as an escaped ESC.
    EXPECT_EQ(printable(c.shown), c.shown) << "escaped once is escaped for good";
  }
}

// Text meant for a terminal must not let a file name change colours or start a new line, whereas
// the formats read by programs must keep the exact name so that it can be matched again.
TEST(TextSummaryTest, ANameOfControlsIsShownEscapedInItsColumnAndNotes) {
  std::vector<CaptureReport> captures = {sampleCapture("a.txt", 1), sampleCapture("\x1b[31mred\nline.txt", 1)};
  captures[1].runs.resize(1);
  std::vector<Comparison> comparisons = compare(captures);
  // Sets a note by hand, so that the escaping of the name in the notes is tested whatever the
  // comparison itself found.
  comparisons[0].note = "a note";
  const std::string text = textSummary(captures, comparisons);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("\\x1b[31mred\\x0aline.txt"), std::string::npos) << text;
  EXPECT_NE(text.find("note: \\x1b[31mred\\x0aline.txt: a note\n"), std::string::npos) << text;
  EXPECT_EQ(terminalHistogram(captures, 80).find('\x1b'), std::string::npos);
  // The machine formats keep the name as it is.
  EXPECT_EQ(nlohmann::json::parse(jsonSummary(captures, comparisons)).at("captures").at(1).at("name"),
            "\x1b[31mred\nline.txt");
  // The name's line feed stays raw inside the quotes, so this record spans two physical lines.
  EXPECT_NE(csvSummary(captures, comparisons).find("\n\"\x1b[31mred\nline.txt\","), std::string::npos);
  EXPECT_TRUE(nlohmann::json::parse(bmfSummary(captures, comparisons)).contains("\x1b[31mred\nline.txt"));
}

TEST(AlignedTextTest, ColumnsAreAsWideAsTheirCharactersNotTheirBytes) {
  // The first column is 4 characters wide: "café" has 4 characters in 5 bytes, and the ESC counts
  // as the 4 it is shown with. Counting bytes would pad "tea" by one blank too many. Column 0
  // comes out left-aligned and the other right-aligned.
  const std::string text = alignedText({{"caf\xc3\xa9", "1"}, {"tea", "22"}, {"\x1b", "3"}}, {0});
  EXPECT_EQ(text, "caf\xc3\xa9   1\ntea   22\n\\x1b   3\n");
}

TEST(CsvSummaryTest, HasAHeaderAndOneRowPerCaptureOfTheSameWidth) {
  const std::vector<CaptureReport> captures = {sampleCapture("a,b.txt", 1), sampleCapture("c.txt", 2)};
  const std::string text = csvSummary(captures, compare(captures));
  std::vector<std::size_t> commas;
  std::size_t count = 0;
  bool quoted = false;
  for (const char c : text) {
    // Flipping at every quote also copes with a doubled quote inside a field, since the two flips
    // cancel out. Commas within quotes belong to the name and are not separators.
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) ++count;
    // Stores the finished line's count and resets it in one step. Line ends are not checked for
    // quotes, so the names used here must not contain any.
    if (c == '\n') commas.push_back(std::exchange(count, 0));
  }
  // Stops the test before the indexing below if the header or one of the two rows is missing.
  ASSERT_EQ(commas.size(), 3U) << text;
  EXPECT_EQ(commas[1], commas[0]);
  EXPECT_EQ(commas[2], commas[0]);
  EXPECT_NE(text.find("\n\"a,b.txt\",300,"), std::string::npos) << text;
}

}  // namespace

// The bins are ten to a decade: 0.003981 is 10^-2.4 and 0.005012 is 10^-2.3. One empty bin is
// printed with its 0, but the 30 between 0.007943 and 7.943 become a single line, so an outlier
// cannot flood the terminal.
TEST(TerminalHistogramTest, SpansTheOccupiedBinsAndFoldsLongGaps) {
  CaptureReport capture;
  capture.name = "run.txt";
  // 0.004 ms drains; 0.0065 ms, one empty bin further; an outlier at 8 ms.
  capture.histogram = {{0.004, 500}, {0.0065, 3}, {8.0, 1}};
  const std::string text = terminalHistogram({capture}, 60);
  // Bars are scaled to the largest count within the 60 columns. By that scale 3 out of 500 would
  // get less than one mark, but an occupied bin shows at least one and so differs from an empty
  // one.
  EXPECT_EQ(text,
            "drain histogram of run.txt (ms, log scale)\n"
            "  0.003981 - 0.005012      500 #############################\n"
            "  0.005012 - 0.006310        0\n"
            "  0.006310 - 0.007943        3 #\n"
            "     0.007943 - 7.943  (empty)\n"
            "        7.943 - 10.00        1 #\n")
      << text;
}
