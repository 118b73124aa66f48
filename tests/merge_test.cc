// Environment: none.
#include "model/merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "formats/json_read.h"
#include "formats/json_write.h"

namespace {

/// Drains (ns) with hitches, and events on some lines.
std::vector<std::int64_t> drains(int lines) {
  std::vector<std::int64_t> nanoseconds;
  for (int i = 1; i <= lines; ++i) nanoseconds.push_back(std::int64_t{6000 + (i * 7919) % 9000} * (i % 499 == 0 ? 60 : 1));
  return nanoseconds;
}

// Takes the index in the whole sample, not in a part, so a drain keeps its events however the
// sample is cut. Index 5 gives 5 and 10 gives 3, but multiples of 35 give 0 like the indices
// between the fives.
std::int64_t eventsOf(std::size_t index) { return index % 5 == 0 ? static_cast<std::int64_t>(index % 7) : 0; }

/// The report of drains [first, last) printed at `frequency` Hz (ticks =
/// ns * frequency / 1e9), as read from its JSON summary.
CaptureReport summaryOf(const std::string& name, const std::vector<std::int64_t>& nanoseconds, std::size_t first,
                        std::size_t last, std::int64_t frequency) {
  CaptureTally tally(name, InvalidLines::Fail, 6, std::nullopt);
  char room[48];
  for (std::size_t i = first; i < last; ++i) {
    // Integer division drops what is below one tick: 13919 ns stays 13919 ticks at 1 GHz but
    // becomes 139 ticks, or 13900 ns, at 10 MHz.
    const std::int64_t ticks = nanoseconds[i] * frequency / 1'000'000'000;
    // Line numbers restart at 1 in each range, as in a capture of its own, while the events still
    // follow the index in the whole.
    tally.reportLine(i - first + 1, {printedMilliseconds(ticks, frequency, room), ticks, eventsOf(i)});
  }
  std::string error;
  const std::optional<CaptureReport> report = reportOf(tally, error);
  EXPECT_TRUE(report) << error;
  // Going through the JSON text means the merges under test work from what a saved summary holds,
  // not from the tally's own state. The file name passed here comes back in the source of each
  // worst drain.
  const auto saved = capturesFromJson(jsonSummary({*report}, {}), name + ".json", error);
  EXPECT_TRUE(saved) << error;
  return saved ? saved->front() : CaptureReport{};
}

// Adds the captures in the order given, which decides where each one's lines start in the pool.
// The default of 6 matches the tallies of summaryOf, so worst lists can be compared one to one.
CaptureReport merged(const std::vector<CaptureReport>& captures, std::size_t worst = 6) {
  CaptureMerge merge(worst);
  for (const CaptureReport& capture : captures) {
    std::string error;
    EXPECT_TRUE(merge.add(capture, error)) << error;
  }
  return merge.result();
}

// Compares with exact equality, the mean included, so a merge that averaged the parts' means or
// rounded on the way would show up. Two absent figures count as the same.
void expectSameFigures(const std::optional<DrainFigures>& a, const std::optional<DrainFigures>& b) {
  // An ASSERT leaves just this helper, before an absent value is dereferenced; the calling test
  // carries on.
  ASSERT_EQ(a.has_value(), b.has_value());
  if (!a) return;
  EXPECT_EQ(a->min, b->min);
  EXPECT_EQ(a->p50, b->p50);
  EXPECT_EQ(a->p90, b->p90);
  EXPECT_EQ(a->p99, b->p99);
  EXPECT_EQ(a->p999, b->p999);
  EXPECT_EQ(a->max, b->max);
  EXPECT_EQ(a->mean, b->mean);
}

TEST(MergeTest, TheSummariesOfACapturesPartsMergeIntoTheSummaryOfTheWhole) {
  const std::vector<std::int64_t> nanoseconds = drains(5000);
  const CaptureReport whole = summaryOf("whole", nanoseconds, 0, 5000, 1'000'000'000);
  // Five cuts make four parts of 1200, 1, 2798 and 1001 lines. The part of one line holds index
  // 1200, which has 3 events, so it contributes no drain without events.
  const std::size_t cuts[] = {0, 1200, 1201, 3999, 5000};
  std::vector<CaptureReport> parts;
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i)
    parts.push_back(summaryOf("part" + std::to_string(i), nanoseconds, cuts[i], cuts[i + 1], 1'000'000'000));
  const CaptureReport pool = merged(parts);

  EXPECT_EQ(pool.name, "merged");
  EXPECT_EQ(pool.lines, whole.lines);
  EXPECT_EQ(pool.frequencyHz, whole.frequencyHz);
  EXPECT_FALSE(pool.frequencyMixed);
  expectSameFigures(pool.drain, whole.drain);
  expectSameFigures(pool.withEvents, whole.withEvents);
  expectSameFigures(pool.withoutEvents, whole.withoutEvents);
  EXPECT_EQ(pool.eventTotal, whole.eventTotal);
  EXPECT_EQ(pool.eventMaxPerLine, whole.eventMaxPerLine);
  EXPECT_EQ(pool.linesWithEvents, whole.linesWithEvents);
  ASSERT_EQ(pool.histogram.size(), whole.histogram.size());
  for (std::size_t i = 0; i < pool.histogram.size(); ++i) {
    EXPECT_EQ(pool.histogram[i].value, whole.histogram[i].value);
    EXPECT_EQ(pool.histogram[i].count, whole.histogram[i].count);
  }
  // The same drains, each named by its part and its line there.
  ASSERT_EQ(pool.worst.size(), whole.worst.size());
  for (std::size_t i = 0; i < pool.worst.size(); ++i) {
    EXPECT_EQ(pool.worst[i].drainMs, whole.worst[i].drainMs);
    // The source ends in the part's digit, which works while there are at most ten parts.
    const std::size_t part = pool.worst[i].source.back() - '0';
    EXPECT_EQ(pool.worst[i].source, "part" + std::to_string(part) + ".json:part" + std::to_string(part));
    EXPECT_EQ(pool.worst[i].line + cuts[part], whole.worst[i].line);
  }
  // And a merged summary merges again, as the fleet's last month does.
  std::string error;
  const auto again = capturesFromJson(jsonSummary({pool}, {}), "last.json", error);
  ASSERT_TRUE(again) << error;
  expectSameFigures(merged({again->front()}).drain, whole.drain);
}

TEST(MergeTest, APoolKnowsWhereEachOfItsRunsStartsInItsTimeSeries) {
  const std::vector<std::int64_t> nanoseconds = drains(100);
  const CaptureReport a = summaryOf("a", nanoseconds, 0, 40, 1'000'000'000);
  const CaptureReport b = summaryOf("b", nanoseconds, 40, 90, 10'000'000);
  const CaptureReport c = summaryOf("c", nanoseconds, 90, 100, 1'000'000'000);
  EXPECT_TRUE(a.runStarts.empty());
  const CaptureReport pool = merged({a, b});
  EXPECT_EQ(pool.runStarts, (std::vector<std::uint64_t>{1, 41}));
  for (const std::uint64_t start : pool.runStarts)
    EXPECT_TRUE(std::any_of(pool.series.begin(), pool.series.end(),
                            [start](const SeriesPoint& point) { return point.firstLine == start; }))
        << "no point of the series starts at line " << start;
  // A pool pooled again brings each of its runs, where it now starts; a
  // capture without lines is no run.
  const CaptureReport empty = summaryOf("empty", nanoseconds, 0, 0, 1'000'000'000);
  // The 10 lines of c come first, so the pool's starts 1 and 41 move to 11 and 51.
  EXPECT_EQ(merged({c, empty, pool}).runStarts, (std::vector<std::uint64_t>{1, 11, 51}));
}

TEST(MergeTest, CapturesOfDifferentFrequenciesMergeInMilliseconds) {
  const std::vector<std::int64_t> nanoseconds = drains(4000);
  const CaptureReport pool = merged({summaryOf("linux", nanoseconds, 0, 2000, 1'000'000'000),
                                     summaryOf("windows", nanoseconds, 2000, 4000, 10'000'000)});
  EXPECT_TRUE(pool.frequencyMixed);
  // With two tick rates there is no single frequency to report, so the field stays empty.
  EXPECT_FALSE(pool.frequencyHz);
  EXPECT_EQ(pool.lines, 4000U);
  // Against the exact figures of all the drains in ms (the 10 MHz ones
  // counted in whole 100 ns ticks).
  std::vector<double> ms;
  for (std::size_t i = 0; i < nanoseconds.size(); ++i)
    ms.push_back(static_cast<double>(i < 2000 ? nanoseconds[i] : nanoseconds[i] / 100 * 100) / 1e6);
  std::sort(ms.begin(), ms.end());
  // The nearest-rank quantile: for 0.5 of 4000 drains it takes the 2000th smallest, at index 1999.
  const auto rank = [&](double quantile) { return ms[static_cast<std::size_t>(std::ceil(quantile * 4000)) - 1]; };
  EXPECT_DOUBLE_EQ(pool.drain->min, ms.front());
  EXPECT_DOUBLE_EQ(pool.drain->max, ms.back());
  // Quantiles are allowed 0.1 % because they come from histogram buckets; the minimum and maximum
  // above must match the exact drains.
  for (const auto& [figure, quantile] : {std::pair{pool.drain->p50, 0.5}, {pool.drain->p90, 0.9}, {pool.drain->p99, 0.99}})
    EXPECT_NEAR(figure, rank(quantile), rank(quantile) * 0.001) << quantile;
  const double sum = std::accumulate(ms.begin(), ms.end(), 0.0);
  EXPECT_NEAR(pool.drain->mean, sum / 4000, sum / 4000 * 1e-12);
  EXPECT_EQ(pool.worst.front().drainMs, pool.drain->max);

  // Each one's lowest bucket has its middle below both drains: clamped to the
  // smaller, they are one value, and the merge still reads back.
  const auto single = [](std::int64_t ticks, std::int64_t frequency) {
    CaptureTally tally("single", InvalidLines::Fail, 1, std::nullopt);
    char room[48];
    tally.reportLine(1, {printedMilliseconds(ticks, frequency, room), ticks, 0});
    std::string error;
    return *reportOf(tally, error);
  };
  // These are 4099 ns and 4098.5 ns, so the smaller drain comes from the capture with more ticks.
  const CaptureReport two = merged({single(4099, 1'000'000'000), single(8197, 2'000'000'000)});
  ASSERT_EQ(two.histogram.size(), 1U);
  EXPECT_EQ(two.histogram.front().count, 2U);
  std::string error;
  EXPECT_TRUE(capturesFromJson(jsonSummary({two}, {}), "two.json", error)) << error;
}

TEST(MergeTest, AHostileSummaryIsAClearErrorAndNeverAWrongFigure) {
  const std::vector<std::int64_t> nanoseconds = drains(300);
  CaptureTally tally("run.txt", InvalidLines::Fail, 3, std::nullopt);
  char room[48];
  for (std::size_t i = 0; i < nanoseconds.size(); ++i)
    tally.reportLine(i + 1, {printedMilliseconds(nanoseconds[i], 1'000'000'000, room), nanoseconds[i], eventsOf(i)});
  std::string error;
  const nlohmann::json valid = nlohmann::json::parse(jsonSummary({*reportOf(tally, error)}, {}));
  // Each case breaks one field of a valid summary, often by contradicting another: the 300 drains
  // carry 177 events in all, not 12, and 51 of them have events, not 1. The infinite p50 reaches
  // the reader as null, since JSON has no infinity.
  const struct {
    const char* pointer;  ///< what is replaced, or "" for the document
    nlohmann::json value;
  } cases[] = {
      {"/captures/0/lines", "300"},
      {"/captures/0/lines", -300},
      {"/captures/0/lines", 301},
      {"/captures/0/frequency_hz", 0},
      {"/captures/0/drain_ms/p50", 1e300 * 1e300},
      {"/captures/0/drain_ms/p99", 0.0},
      {"/captures/0/drain_histogram_ms/0/1", 9'223'372'036'854'775'807ULL},
      {"/captures/0/drain_histogram_ms/0/0", 1.0},
      {"/captures/0/pool/with_events/histogram_ms/0/1", 18'446'744'073'709'551'615ULL},
      {"/captures/0/pool/with_events/count", 1},
      {"/captures/0/pool/with_events/sum_ticks", "12a"},
      {"/captures/0/pool/with_events/sum_ticks", std::string(40, '9')},
      {"/captures/0/pool/events_total", 12},
      {"/captures/0/worst/0/line", 0},
      {"/captures/0/frequency_mixed", true},
      {"/captures/0/name", nlohmann::json::array()},
      {"/captures", nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    nlohmann::json hostile = valid;
    // Indexing by pointer creates a missing key, so a case can add a field as well as replace one.
    hostile[nlohmann::json::json_pointer(c.pointer)] = c.value;
    std::string why;
    EXPECT_FALSE(capturesFromJson(hostile.dump(), "x.json", why)) << c.pointer << " = " << c.value.dump();
    EXPECT_TRUE(why.starts_with("x.json: not a summary written by pollmeter-summary --json (")) << why;
  }
  std::string why;
  // Nesting this deep must end in a refusal rather than exhaust the stack; the message is checked
  // for the shallower document that follows.
  EXPECT_FALSE(capturesFromJson(std::string(100'000, '[') + std::string(100'000, ']'), "x.json", why));
  EXPECT_FALSE(capturesFromJson(R"({"captures": [)" + std::string(50, '[') + std::string(50, ']') + "]}", "x.json", why));
  EXPECT_NE(why.find("nested too deeply"), std::string::npos) << why;

  // Each is a summary of its own, but the two together overflow.
  CaptureTally one("one.txt", InvalidLines::Fail, 3, std::nullopt);
  one.reportLine(1, {printedMilliseconds(10'000, 1'000'000'000, room), 10'000, 0});
  nlohmann::json huge = nlohmann::json::parse(jsonSummary({*reportOf(one, error)}, {}));
  auto& capture = huge["captures"][0];
  // The one drain is counted in five places, and all are raised together so that the summary still
  // agrees with itself and is read. It has no events, hence the without_events part.
  capture["lines"] = UINT64_MAX - 1;
  capture["drain_histogram_ms"][0][1] = UINT64_MAX - 1;
  capture["drain_series_ms"][0][1] = UINT64_MAX - 1;
  capture["pool"]["without_events"]["count"] = UINT64_MAX - 1;
  capture["pool"]["without_events"]["histogram_ms"][0][1] = UINT64_MAX - 1;
  const auto read = capturesFromJson(huge.dump(), "huge.json", why);
  ASSERT_TRUE(read) << why;
  CaptureMerge merge(3);
  EXPECT_TRUE(merge.add(read->front(), why)) << why;
  // The first add fits exactly, but twice UINT64_MAX - 1 would wrap around to UINT64_MAX - 3, a
  // plausible but wrong count, so the second must be refused.
  EXPECT_FALSE(merge.add(read->front(), why));
  EXPECT_NE(why.find("overflow"), std::string::npos) << why;
}

}  // namespace
