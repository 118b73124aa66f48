// Environment: none.
#include "model/stalls.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "formats/json_read.h"
#include "formats/json_write.h"
#include "formats/text.h"
#include "model/frequency.h"
#include "model/merge.h"
#include "model/report.h"

namespace {

/// What a free-running probe shows of stalls of `drainMs` that start every
/// `period` lines from `phase`, each moved by up to `jitter` lines either
/// way, over `span` lines: a stall is seen on the first line after it
/// starts, when that comes within its `length` (lines).
std::vector<StallFigure> seenOf(double period, double phase, double length, double jitter, double span, double drainMs,
                                std::mt19937_64& random) {
  std::uniform_real_distribution<double> shift(-jitter, jitter);
  std::vector<StallFigure> seen;
  for (int k = 0; phase + k * period < span; ++k) {
    const double at = phase + k * period + (jitter > 0 ? shift(random) : 0);
    if (at >= 1 && std::ceil(at) - at < length) seen.push_back({static_cast<std::uint64_t>(std::ceil(at)), drainMs});
  }
  return seen;
}

/// `count` stalls on distinct random lines of 1..span, of sizes around `drainMs`.
std::vector<StallFigure> randomStalls(std::size_t count, std::uint64_t span, double drainMs, double spread,
                                      std::mt19937_64& random) {
  std::uniform_int_distribution<std::uint64_t> line(1, span);
  std::lognormal_distribution<double> size(std::log(drainMs), spread);
  std::set<std::uint64_t> lines;
  while (lines.size() < count) lines.insert(line(random));
  std::vector<StallFigure> stalls(lines.size());
  std::transform(lines.begin(), lines.end(), stalls.begin(), [&](std::uint64_t at) {
    return StallFigure{at, spread > 0 ? size(random) : drainMs};
  });
  return stalls;
}

/// Both, in line order, one stall a line.
std::vector<StallFigure> together(std::vector<StallFigure> a, const std::vector<StallFigure>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const StallFigure& x, const StallFigure& y) { return x.line < y.line; });
  a.erase(std::unique(a.begin(), a.end(), [](const StallFigure& x, const StallFigure& y) { return x.line == y.line; }),
          a.end());
  return a;
}

TEST(RecurringStallsTest, FindsThePeriodsOfStallsSeenWithGapsAndNoneInChance) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(3);
  const struct {
    const char* name;
    std::vector<StallFigure> stalls;
    std::vector<double> periods;  ///< lines, most evident first
  } cases[] = {
      {"60 ms every 2 s, every one seen", seenOf(8, 7.9, 0.24, 0, 400, 60, random), {8}},
      // 80 ms every 3.08 s: each stall's phase moves on by 80 ms, so that
      // about a third of them are seen, at gaps of one to four periods.
      {"80 ms every 3.08 s, a third seen", seenOf(12.32, 3.3, 0.32, 0, 2400, 80, random), {12.32}},
      {"200 ms every 0.8125 s, jittered by 25 ms, 20 s", seenOf(3.25, 1.1, 0.8, 0.1, 80, 200, random), {3.25}},
      {"60 ms every 2.15 s among random spikes of 1 to 10 ms",
       together(seenOf(8.6, 2.2, 0.24, 0.02, 2000, 60, random), randomStalls(60, 2000, 3, 0.8, random)),
       {8.6}},
      {"60 ms every 3.08 s and 8 ms every 5.05 s, interleaved",
       together(seenOf(12.32, 5.5, 0.24, 0.02, 3000, 60, random), seenOf(20.2, 1.7, 0.5, 0.02, 3000, 8, random)),
       {12.32, 20.2}},
      {"two periods of one size", together(seenOf(12.32, 5.5, 0.3, 0, 3000, 60, random), seenOf(20.2, 1.7, 0.5, 0, 3000, 60, random)),
       {12.32, 20.2}},
      {"random spikes of many sizes", randomStalls(200, 4000, 5, 0.8, random), {}},
      {"random stalls of one size", randomStalls(60, 1000, 60, 0, random), {}},
      {"no stall", {}, {}},
      {"three stalls", seenOf(8, 0.5, 0.24, 0, 24, 60, random), {}},
      // Six stalls in 48 lines might have fallen so by chance once in fifty
      // such captures: too few to tell.
      {"60 ms every 2 s over 12 s", seenOf(8, 7.9, 0.24, 0, 48, 60, random), {}},
  };
  for (const auto& c : cases) {
    const std::vector<StallPattern> found = recurringStalls(c.stalls);
    ASSERT_EQ(found.size(), c.periods.size()) << c.name;
    std::vector<double> periods(found.size());
    std::transform(found.begin(), found.end(), periods.begin(),
                   [](const StallPattern& pattern) { return pattern.periodLines; });
    std::sort(periods.begin(), periods.end());
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(periods[i], c.periods[i], c.periods[i] * 0.005) << c.name;
      EXPECT_GE(found[i].seen, 4U) << c.name;
      EXPECT_LE(found[i].firstLine, found[i].lastLine) << c.name;
    }
  }
}

TEST(RecurringStallsTest, CountsEveryStallOfAPatternAndItsTypicalSize) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(5);
  std::vector<StallFigure> stalls = seenOf(8, 7.9, 0.24, 0.05, 800, 60, random);
  stalls[3].drainMs = 61;
  const std::vector<StallPattern> found = recurringStalls(stalls);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_EQ(found[0].seen, stalls.size());
  EXPECT_EQ(found[0].firstLine, stalls.front().line);
  EXPECT_EQ(found[0].lastLine, stalls.back().line);
  EXPECT_EQ(found[0].typicalMs, 60);
}

TEST(RecurringStallsTest, FindsNoPatternInRandomStalls) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(17);
  std::uniform_int_distribution<std::size_t> count(4, 64);
  std::uniform_int_distribution<std::uint64_t> extra(0, 4000);
  for (int capture = 0; capture < 400; ++capture) {
    const std::size_t stalls = count(random);
    const std::vector<StallFigure> chance =
        randomStalls(stalls, 4 * stalls + extra(random), 60, capture % 2 == 0 ? 0 : 0.8, random);
    const std::vector<StallPattern> found = recurringStalls(chance);
    EXPECT_TRUE(found.empty()) << "capture " << capture << ": a period of " << found.front().periodLines << " lines";
  }
}

constexpr std::int64_t kGigahertz = 1'000'000'000;

/// A tally of `ticks`, one line each from line 1, at 1 GHz.
void feed(CaptureTally& tally, const std::vector<std::int64_t>& ticks, std::uint64_t firstLine = 1) {
  char room[48];
  std::uint64_t line = firstLine;
  for (const std::int64_t drain : ticks) {
    tally.reportLine(line, {printedMilliseconds(drain, kGigahertz, room), drain, 0});
    ++line;
  }
}

CaptureReport reportOf(const CaptureTally& tally) {
  std::string error;
  const std::optional<CaptureReport> report = reportOf(tally, error);
  EXPECT_TRUE(report) << error;
  return report.value_or(CaptureReport{});
}

/// Drains of about 4 µs, with a stall of `stallTicks` on every line
/// `every` lines apart from `first`.
std::vector<std::int64_t> driftless(std::size_t lines, std::uint64_t first, std::uint64_t every, std::int64_t stallTicks) {
  std::vector<std::int64_t> ticks;
  for (std::uint64_t line = 1; line <= lines; ++line)
    ticks.push_back(line >= first && (line - first) % every == 0 ? stallTicks : 4000 + static_cast<std::int64_t>(line % 7));
  return ticks;
}

TEST(CaptureStallsTest, StandAgainstTheFinalMedianAndRecurInTheReport) {
  CaptureTally tally("run.txt", InvalidLines::Fail, 5, std::nullopt);
  feed(tally, driftless(2000, 5, 8, 60'000'000));
  const CaptureReport report = reportOf(tally);
  ASSERT_TRUE(report.stalls);
  EXPECT_NEAR(*report.stalls->barMs, report.drain->p50 * kStallFactor, 1e-12);
  EXPECT_EQ(report.stalls->count, 250U);
  ASSERT_EQ(report.stalls->kept.size(), 250U);
  EXPECT_EQ(report.stalls->kept[1].line, 13U);
  EXPECT_EQ(report.stalls->kept[1].drainMs, 60);
  ASSERT_EQ(report.stalls->patterns.size(), 1U);
  EXPECT_NEAR(report.stalls->patterns[0].periodLines, 8, 1e-9);
  EXPECT_EQ(report.stalls->patterns[0].seen, 250U);
  EXPECT_NE(textSummary({report}, {}).find("about 60.00 ms every 2.00 s (8 lines), 250 seen"), std::string::npos)
      << textSummary({report}, {});
}

TEST(CaptureStallsTest, AreFoundWhenTheMedianFallsLaterByLessThanFourTimes) {
  // 500 lines at 12 µs, then 5000 at 4 µs; a stall of 0.5 ms every 10 lines
  // is 125 times the final median and 42 times the first.
  std::vector<std::int64_t> ticks(500, 12'000);
  ticks.resize(5500, 4000);
  for (std::size_t i = 9; i < ticks.size(); i += 10) ticks[i] = 500'000;
  CaptureTally tally("run.txt", InvalidLines::Fail, 5, std::nullopt);
  feed(tally, ticks);
  const CaptureReport report = reportOf(tally);
  EXPECT_EQ(report.stalls->count, 550U);
  EXPECT_EQ(report.stalls->kept.front().line, 10U);
  EXPECT_EQ(report.stalls->kept.size(), kStallsKept);
  EXPECT_NE(textSummary({report}, {}).find("550 (first 256 kept)"), std::string::npos);
}

TEST(CaptureStallsTest, AreTheSameReadInPartsAsInOnePass) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(23);
  std::lognormal_distribution<double> tail(std::log(4000.0), 1.5);
  std::vector<std::int64_t> longTail(200'000);
  std::generate(longTail.begin(), longTail.end(), [&] { return static_cast<std::int64_t>(tail(random)); });
  const struct {
    const char* name;
    std::vector<std::int64_t> ticks;
    std::size_t patterns;
  } cases[] = {
      {"80 ms every 12 lines", driftless(3000, 3, 12, 80'000'000), 1},
      // More candidates in each part than the record holds: each part's
      // full record is pruned as it is added, as one pass prunes its own.
      {"a long tail", longTail, 0},
  };
  for (const auto& c : cases) {
    CaptureTally whole("run.txt", InvalidLines::Fail, 5, std::nullopt);
    feed(whole, c.ticks);
    CaptureTally first("run.txt", InvalidLines::Fail, 5, std::nullopt);
    const std::size_t split = c.ticks.size() * 2 / 5;
    feed(first, {c.ticks.begin(), c.ticks.begin() + static_cast<std::ptrdiff_t>(split)});
    for (const std::size_t end : {split + c.ticks.size() / 5, c.ticks.size()}) {
      CaptureTally part("run.txt", InvalidLines::Fail, 5, std::nullopt);
      feed(part, {c.ticks.begin() + static_cast<std::ptrdiff_t>(first.lines), c.ticks.begin() + static_cast<std::ptrdiff_t>(end)},
           first.lines + 1);
      first.addFollowing(part);
    }
    const CaptureReport one = reportOf(whole);
    const CaptureReport parts = reportOf(first);
    const auto keptLines = [](const CaptureReport& report) {
      std::vector<std::uint64_t> lines(report.stalls->kept.size());
      std::transform(report.stalls->kept.begin(), report.stalls->kept.end(), lines.begin(),
                     [](const StallFigure& stall) { return stall.line; });
      return lines;
    };
    EXPECT_GT(one.stalls->count, 0U) << c.name;
    EXPECT_EQ(one.stalls->kept.size(), std::min(one.stalls->count, kStallsKept)) << c.name;
    EXPECT_EQ(parts.stalls->count, one.stalls->count) << c.name;
    EXPECT_EQ(keptLines(parts), keptLines(one)) << c.name;
    EXPECT_EQ(one.stalls->patterns.size(), c.patterns) << c.name;
    EXPECT_EQ(parts.stalls->patterns.size(), c.patterns) << c.name;
  }
}

TEST(CaptureStallsTest, KeepABoundedRecordWhateverTheCapturesLength) {
  // 10 000 lines at 4 µs with a line in three at 0.5 ms, stalls as far as
  // the median so far tells, more than the record holds; then 20 000 lines
  // at 40 µs, which make them none, with a stall of 60 ms every 8 lines.
  std::vector<std::int64_t> ticks;
  for (std::size_t i = 0; i < 10'000; ++i) ticks.push_back(i % 3 == 2 ? 500'000 : 4000);
  for (std::size_t i = 0; i < 20'000; ++i) ticks.push_back(i % 8 == 0 ? 60'000'000 : 40'000);
  CaptureTally tally("run.txt", InvalidLines::Fail, 5, std::nullopt);
  feed(tally, ticks);
  EXPECT_LE(tally.stallCandidates.lines().size(), StallCandidates::kKept);
  EXPECT_FALSE(tally.stallCandidates.complete());
  const CaptureReport report = reportOf(tally);
  // Counted whole, from the histogram, though the record closed before them.
  EXPECT_EQ(report.stalls->count, 2500U);
  EXPECT_TRUE(report.stalls->kept.empty());
  EXPECT_NE(textSummary({report}, {}).find("2500 (first 0 kept)"), std::string::npos);
}

TEST(CaptureStallsTest, ReadBackFromJsonAndRefuseWhatJsonSummaryDoesNotWrite) {
  CaptureTally tally("run.txt", InvalidLines::Fail, 5, std::nullopt);
  feed(tally, driftless(800, 5, 8, 60'000'000));
  const CaptureReport report = reportOf(tally);
  const std::string text = jsonSummary({report}, {});
  std::string error;
  std::optional<std::vector<CaptureReport>> back = capturesFromJson(text, "saved.json", error);
  ASSERT_TRUE(back) << error;
  (*back)[0].name = report.name;
  for (WorstFigure& drain : (*back)[0].worst) drain.source = report.name;
  EXPECT_EQ(jsonSummary(*back, {}), text);

  const struct {
    const char* change;
    const char* pointer;
    nlohmann::json value;
  } broken[] = {
      {"more stalls than lines", "/captures/0/stalls/count", 801},
      {"a line out of order", "/captures/0/stalls/kept/1/0", 1},
      {"a stall below the bar", "/captures/0/stalls/kept/0/1", 0.001},
      {"a period below two lines", "/captures/0/stalls/patterns/0/period_lines", 1.5},
      {"a pattern's lines reversed", "/captures/0/stalls/patterns/0/first_line", 900},
      {"a source that is no string", "/captures/0/stalls/patterns/0/source", 7},
      {"more stalls fitting than stalls", "/captures/0/stalls/patterns/0/seen", 101},
  };
  for (const auto& b : broken) {
    nlohmann::json document = nlohmann::json::parse(text);
    document[nlohmann::json::json_pointer(b.pointer)] = b.value;
    EXPECT_FALSE(capturesFromJson(document.dump(), "saved.json", error)) << b.change;
  }
  nlohmann::json older = nlohmann::json::parse(text);
  older.erase("schema");
  older["captures"][0].erase("stalls");
  back = capturesFromJson(older.dump(), "old.json", error);
  ASSERT_TRUE(back) << error;
  EXPECT_FALSE((*back)[0].stalls);
  const std::string table = textSummary(*back, {});
  for (const char* row : {"  count", "  recurring"}) {
    const std::size_t at = table.find(std::string("\n") + row + " ");
    ASSERT_NE(at, std::string::npos) << row;
    EXPECT_EQ(table.substr(table.find('\n', at + 1) - 2, 2), " -") << row;
  }
}

TEST(CaptureStallsTest, MergeCountsEachCapturesStallsAndKeepsItsPatternsByName) {
  CaptureTally periodic("a.txt", InvalidLines::Fail, 5, std::nullopt);
  feed(periodic, driftless(800, 5, 8, 60'000'000));
  CaptureTally quiet("b.txt", InvalidLines::Fail, 5, std::nullopt);
  // Twice the drains of a.txt: its stalls stand against its own median.
  std::vector<std::int64_t> ticks(400, 8000);
  ticks[99] = 2'000'000;
  feed(quiet, ticks);
  CaptureMerge merge(5);
  std::string error;
  ASSERT_TRUE(merge.add(reportOf(periodic), error)) << error;
  ASSERT_TRUE(merge.add(reportOf(quiet), error)) << error;
  const CaptureReport merged = merge.result();
  ASSERT_TRUE(merged.stalls);
  EXPECT_EQ(merged.stalls->count, 101U);
  EXPECT_FALSE(merged.stalls->barMs);
  EXPECT_TRUE(merged.stalls->kept.empty());
  ASSERT_EQ(merged.stalls->patterns.size(), 1U);
  EXPECT_EQ(merged.stalls->patterns[0].source, "a.txt");
  EXPECT_NE(textSummary({merged}, {}).find("a.txt: about 60.00 ms every 2.00 s"), std::string::npos);
}

}  // namespace
