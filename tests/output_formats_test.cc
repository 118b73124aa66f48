// Every format written from one small model and read back by its grammar's
// reader: the CSV by Python's csv module, the Markdown as one table, the
// Prometheus text by promtool, the JSON by our own reader.
// Environment: python3, and promtool (Debian's prometheus) on PATH.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "formats/json_read.h"
#include "formats/output.h"
#include "formats/texts.h"
#include "tests/harness.h"
#include "tests/output_model.h"

namespace {

using Json = nlohmann::json;

constexpr std::chrono::milliseconds kToolTimeout{60'000};

/// The model written with or without the sweep's part.
class OutputFormatsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Built anew for each test, since GoogleTest makes a new fixture object every time.
  OutputModelFixture fixture;

  // False is the plain summary, true the sweep. Expectations written as "condition, swept()" check
  // both directions: the part is there in a sweep and absent without one.
  bool swept() const { return GetParam(); }

  std::string written(OutputFormat format) const {
    OutputOptions options;
    options.format = format;
    options.labels = {{"lab", "ci"}};
    // A null sweep pointer is what tells the writers that there is no sweep to describe.
    return writeOutput({fixture.captures, fixture.comparisons, swept() ? &fixture.sweep : nullptr}, options);
  }

  /// `text` in a file of the test's own folder.
  std::filesystem::path saved(const std::string& text, const std::string& name) const {
    std::filesystem::path path = folder_.path() / name;
    // Binary mode keeps the line ends as the writer made them on every platform. The temporary
    // stream closes here, so an outside tool finds the file complete.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  harness::ScratchFolder folder_;
};

/// The cells of a Markdown table's line, split at the bars that are not
/// escaped.
std::vector<std::string> markdownCells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  // Starting at 1 skips the opening bar and keeps line[at - 1] in range. A cell is stored when its
  // closing bar is met, so whatever follows the last bar is dropped. Blanks and backslashes stay:
  // "| a | b \| c |" gives " a " and " b \| c ".
  for (std::size_t at = 1; at < line.size(); ++at) {
    if (line[at] == '|' && line[at - 1] != '\\') {
      cells.push_back(cell);
      cell.clear();
    } else {
      cell += line[at];
    }
  }
  return cells;
}

TEST_P(OutputFormatsTest, CsvReadsBackThroughPythonsCsvModuleAsOneRowACaptureAllOfOneWidth) {
  const std::filesystem::path csv = saved(written(OutputFormat::kCsv), "summary.csv");
  // Python reads the file and prints its rows as JSON, so quoting is judged by a reader that
  // shares no code with the writer. newline='' leaves the line ends to the csv module, as a quoted
  // cell may contain some.
  harness::PipedRun python({"python3", "-c",
                            "import csv, json, sys\n"
                            "with open(sys.argv[1], newline='') as f: print(json.dumps(list(csv.reader(f))))",
                            csv.string()},
                           {});
  const harness::Finished read = python.finish(kToolTimeout);
  // Without a good exit there may be no JSON to parse, and Python's own message is the more useful
  // one to show.
  ASSERT_EQ(read.status, 0) << read.err;
  const Json rows = Json::parse(read.out);
  ASSERT_EQ(rows.size(), fixture.captures.size() + 1);
  const Json& header = rows.at(0);
  for (const Json& row : rows) EXPECT_EQ(row.size(), header.size()) << row;
  // Gives the header's size for a name that is not there. That value is no valid index, so a
  // column must be checked before it is used; the check for runs_measured relies on the same
  // value.
  const auto column = [&header](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  ASSERT_LT(column("verdict"), header.size());
  for (std::size_t index = 0; index < fixture.captures.size(); ++index) {
    const Json& row = rows.at(index + 1);
    EXPECT_EQ(row.at(0), fixture.captures[index].name);
    // The text must read back as the same double, so the CSV has to carry enough digits and not a
    // rounded figure.
    EXPECT_EQ(std::stod(row.at(column("drain_p50_ms")).get<std::string>()), fixture.captures[index].drain->p50);
  }
  // Row 0 is the header and row 1 the baseline, which is compared with nothing and so has an empty
  // verdict.
  EXPECT_EQ(rows.at(1).at(column("verdict")), "");
  EXPECT_EQ(rows.at(2).at(column("verdict")), "slower");
  EXPECT_EQ(column("runs_measured") < header.size(), swept());
  if (swept()) {
    EXPECT_EQ(rows.at(3).at(column("runs_measured")), "5");
  }
}

/// The Markdown tables of `text`: runs of lines that start with a bar.
std::vector<std::vector<std::string>> markdownTables(const std::string& text) {
  std::vector<std::vector<std::string>> tables;
  bool inTable = false;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack its newline: find then gives npos, min makes it the text's size, and
    // end + 1 ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const bool row = text[start] == '|';
    // A table begins at a row that follows something other than a row. The lines "|a|", "|b|",
    // "x", "|c|" give two tables, of two lines and one.
    if (row && !inTable) tables.emplace_back();
    if (row) tables.back().push_back(text.substr(start, end - start));
    inTable = row;
    start = end + 1;
  }
  return tables;
}

TEST_P(OutputFormatsTest, MarkdownTablesHaveLinesOfAsManyCellsAsTheirHeader) {
  const std::string text = written(OutputFormat::kMarkdown);
  const std::vector<std::vector<std::string>> tables = markdownTables(text);
  // A sweep's second table: its runs' start-up and CPU time.
  ASSERT_EQ(tables.size(), swept() ? 2U : 1U) << text;
  for (const std::vector<std::string>& table : tables) {
    // The two lines beyond the captures are the header and the rule under it, so capture n stands
    // at lines[n + 2].
    ASSERT_EQ(table.size(), fixture.captures.size() + 2) << text;
    const std::size_t cells = markdownCells(table.front()).size();
    for (const std::string& line : table) EXPECT_EQ(markdownCells(line).size(), cells) << line;
  }
  const std::vector<std::string>& lines = tables.front();
  const std::vector<std::string> header = markdownCells(lines.front());
  const std::string level = intervalLevelText(fixture.comparisons);
  EXPECT_NE(level, "95 %") << "two comparisons: each interval at the family's corrected level";
  EXPECT_NE(lines.front().find("p50 ratio [" + level + " interval]"), std::string::npos) << lines.front();
  EXPECT_EQ(markdownCells(lines[3]).front(), " slow, \"quoted\".txt ");
  // The bar in the file name has to be escaped, or it would split the cell in two and shift those
  // after it.
  EXPECT_EQ(markdownCells(lines[4]).front(), " pipe \\| name.txt ");
  EXPECT_EQ(header.at(1) == " SDL ", swept()) << lines.front();
  if (swept()) {
    EXPECT_EQ(markdownCells(lines[2]).at(1), " 2.32.10 ");
    EXPECT_EQ(markdownCells(lines[3]).at(1), " - ") << "a variant whose SDL was not checked";
    // rfind from position 0 can only match at the start of the text, so this is a test for a
    // prefix.
    EXPECT_EQ(text.rfind("machine: pollmeter 1.0.0, a CPU, \"quoted\", 8 cores,", 0), 0U) << text;
    const std::vector<std::string>& figures = tables.back();
    EXPECT_EQ(markdownCells(figures.front()),
              (std::vector<std::string>{" variant ", " first line ms ", " ratio [" + level + " interval] ", " verdict ",
                                        " CPU s ", " ratio [" + level + " interval] ", " verdict ", " CPU s per s "}));
    // Row 2 is again the baseline, as in the main table.
    const std::vector<std::string> base = markdownCells(figures[2]);
    EXPECT_EQ(base.at(1), " 152.0 ");
    EXPECT_EQ(base.at(2), " baseline ");
    // 456.0 / 152.0 = 3, hence slower to its first line, and 0.51 / 1.02 = 0.5, hence faster in
    // CPU time: the two verdicts are independent. The last column is CPU time over elapsed time,
    // 0.51 / 2.5 = 0.204.
    const std::vector<std::string> slow = markdownCells(figures[3]);
    EXPECT_EQ(slow.at(0), " variant 1 ");
    EXPECT_EQ(slow.at(1), " 456.0 ");
    EXPECT_EQ(slow.at(3), " slower ");
    EXPECT_EQ(slow.at(4), " 0.5100 ");
    EXPECT_EQ(slow.at(6), " faster ");
    EXPECT_EQ(slow.at(7), " 0.2040 ");
    EXPECT_EQ(markdownCells(figures[4]).at(1), " - ") << "a variant none of whose runs gave the figure";
  }
}

TEST_P(OutputFormatsTest, PrometheusTextPassesPromtoolAndItsSumIsTheTicksOverTheFrequency) {
  const std::string text = written(OutputFormat::kPrometheusText);
  const std::filesystem::path metrics = saved(text, "metrics.prom");
  // With sh -c the first argument after the script is $0, so the path reaches the redirection
  // without being pasted into the script. promtool reads the metrics from standard input.
  harness::PipedRun promtool({"sh", "-c", "promtool check metrics < \"$0\"", metrics.string()}, {});
  const harness::Finished lint = promtool.finish(kToolTimeout);
  EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  // 300 lines of 7000 to 11999 ticks at 1 GHz: their sum in whole ticks,
  // written as the double nearest it, with no noise of adding doubles.
  std::uint64_t ticks = 0;
  // Summing integers is exact, and the total stays below 300 × 12000 = 3.6 million, which a double
  // holds exactly. The one division by 1e9 then rounds once, so the text can be compared digit for
  // digit.
  for (std::uint64_t line = 1; line <= 300; ++line) ticks += static_cast<std::uint64_t>(modelTicks(line, 1));
  // A sweep identifies its series by variant, a plain summary by capture; the user's own label
  // follows.
  const std::string identity = swept() ? "variant=\"base.txt\"" : "capture=\"base.txt\"";
  EXPECT_NE(text.find("pollmeter_drain_seconds_sum{" + identity + ",lab=\"ci\"} " +
                      exact(static_cast<double>(ticks) / 1e9) + "\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("program=\"pollmeter-500\"") != std::string::npos, swept());
  const std::string open = written(OutputFormat::kOpenMetrics);
  EXPECT_TRUE(open.ends_with("# EOF\n"));
}

TEST_P(OutputFormatsTest, JsonHasItsSchemaFirstAndReadsBackAsTheSameCaptures) {
  const std::string text = written(OutputFormat::kJson);
  // Parsed as ordered_json because a plain Json sorts its keys, which would hide which member
  // comes first.
  const nlohmann::ordered_json document = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(document.begin().key(), "schema");
  EXPECT_EQ(document.at("schema"), 1);
  std::string error;
  const std::optional<std::vector<CaptureReport>> back = capturesFromJson(text, "model.json", error);
  ASSERT_TRUE(back) << error;
  ASSERT_EQ(back->size(), fixture.captures.size());
  for (std::size_t index = 0; index < back->size(); ++index) {
    // The reader puts the document's name before the capture's, which keeps apart captures of the
    // same name from two documents.
    EXPECT_EQ((*back)[index].name, "model.json:" + fixture.captures[index].name);
    // Exact equality of doubles: the JSON must not round its figures.
    EXPECT_EQ((*back)[index].drain->p50, fixture.captures[index].drain->p50);
    EXPECT_EQ((*back)[index].runs.size(), fixture.captures[index].runs.size());
  }
  EXPECT_EQ(document.at("comparisons").at(0).at("verdict"), "slower");
  EXPECT_EQ(document.contains("sweep"), swept());
  if (swept()) {
    EXPECT_EQ(document.at("machine").at("cpu_model"), "a CPU, \"quoted\"");
    EXPECT_EQ(document.at("machine").at("sdl").at(0).at("version"), "2.32.10");
    EXPECT_EQ(document.at("warnings").at(0).get<std::string>().find("the load average was above 8"), 0U)
        << document.at("warnings");
    EXPECT_EQ(document.at("sweep").at("rounds"), 5);
    // at() throws on an absent key, so this asks for a member that is there and null, for a
    // variant whose SDL was not checked.
    EXPECT_EQ(document.at("sweep").at("variants").at(1).at("sdl"), nullptr);
    EXPECT_EQ(document.at("sweep").at("variants").at(2).at("sdl").at("version"), "2.32.10");
    EXPECT_EQ(document.at("sweep").at("runs").at(0).at("sdl").at(0).at("version"), "2.32.10");
  }
}

TEST_P(OutputFormatsTest, BmfNamesEveryCaptureWithItsFiguresAsJson) {
  // The document is one object keyed by capture name, so two captures of one name could not both
  // be in it.
  const Json document = Json::parse(written(OutputFormat::kBmf));
  ASSERT_EQ(document.size(), fixture.captures.size());
  for (const CaptureReport& capture : fixture.captures)
    EXPECT_EQ(document.at(capture.name).at("drain_p50_ms").at("value"), capture.drain->p50) << capture.name;
  const Json& base = document.at("base.txt");
  const Json& slow = document.at("slow, \"quoted\".txt");
  EXPECT_EQ(slow.contains("first_line_ms"), swept());
  EXPECT_EQ(document.at("pipe | name.txt").contains("first_line_ms"), false) << "no run gave it";
  if (!swept()) return;
  // Comparing the whole object also proves that lower_value and upper_value are absent.
  EXPECT_EQ(base.at("first_line_ms"), Json::parse(R"({"value": 152.0})")) << "the baseline has no bounds";
  // The bounds: the ratio's interval applied to the baseline's p50, about 3
  // times its start-up and half its CPU time.
  const Json& firstLine = slow.at("first_line_ms");
  EXPECT_EQ(firstLine.at("value"), 456.0);
  // The ratio is 456 / 152 = 3, so a lower bound above 2.9 × 152 = 440.8 shows that the interval
  // was scaled by the baseline. An unscaled bound would be near 3.
  EXPECT_GT(firstLine.at("lower_value").get<double>(), 152.0 * 2.9) << firstLine;
  EXPECT_LE(firstLine.at("lower_value").get<double>(), 456.0) << firstLine;
  EXPECT_GE(firstLine.at("upper_value").get<double>(), 456.0) << firstLine;
  const Json& cpu = slow.at("cpu_seconds");
  EXPECT_EQ(cpu.at("value"), 0.51);
  // The same for CPU time: 1.02 × 0.52 = 0.5304 is just above the value of 0.51.
  EXPECT_LT(cpu.at("upper_value").get<double>(), 1.02 * 0.52) << cpu;
  EXPECT_LE(cpu.at("lower_value").get<double>(), 0.51) << cpu;
}

TEST_P(OutputFormatsTest, EveryFormatHasAWriterOfItsOwn) {
  // A set keeps equal texts once, so two formats handled by the same writer would bring the size
  // below 7.
  std::set<std::string> outputs;
  for (const OutputFormat format : {OutputFormat::kText, OutputFormat::kJson, OutputFormat::kCsv,
                                    OutputFormat::kMarkdown, OutputFormat::kBmf, OutputFormat::kOpenMetrics,
                                    OutputFormat::kPrometheusText}) {
    const std::string text = written(format);
    EXPECT_FALSE(text.empty());
    outputs.insert(text);
  }
  EXPECT_EQ(outputs.size(), 7U);
  const std::string text = written(OutputFormat::kText);
  EXPECT_EQ(text.find("\nprofile (perf") != std::string::npos, swept()) << text;
}

/// The cells of a line of an aligned table: apart by two spaces or more.
std::vector<std::string> tableCells(const std::string& text, const std::string& label) {
  // The newline before the label ties it to the start of a line, so the text passed in must have
  // one before the row that is wanted. When several rows match, the first is taken; callers cut
  // the text down to one table beforehand.
  const std::size_t start = text.find("\n" + label);
  if (start == std::string::npos) return {};
  const std::string line = text.substr(start + 1, text.find('\n', start + 1) - start - 1);
  std::vector<std::string> cells;
  for (std::size_t at = 0; at < line.size();) {
    // Single blanks belong to a cell, as in "25.0 %". For an indented row the first gap is at 0,
    // which adds no cell: "  libc.so.6  25.0 %" gives "libc.so.6" and "25.0 %". An empty column
    // leaves no cell either, so later cells move up.
    const std::size_t gap = std::min(line.find("  ", at), line.size());
    if (gap > at) cells.push_back(line.substr(at, gap - at));
    at = line.find_first_not_of(' ', gap);
    if (at == std::string::npos) break;
  }
  return cells;
}

TEST(SweepClosingTest, TheTextEndsWithTheWarningsTheRunsLeftOutTheInterruptionAndTheProfile) {
  const OutputModelFixture fixture;
  // Default options give the aligned text.
  const std::string text = writeOutput({fixture.captures, fixture.comparisons, &fixture.sweep}, {});
  // Each part after a blank line, in this order; the failed run alone among
  // the failed, the cut-short alone among the cut short.
  const std::string runsLeftOut =
      "\n\nfailed runs (not in the figures):\n  variant 1, round 1: it ended with status 1\n"
      "    | SDL_Init failed\n    | a \\x1b[2J line\n"
      "\ncut short by the interruption (not in the figures):\n"
      "  variant 2, warm-up 2: 1 line, ended with signal 2 (Interrupt)\n"
      "\ninterrupted by SIGINT: the figures are those of the runs that ended in full before it\n"
      "\nprofile (perf, cpu-clock at 1000 Hz, call chains unwound from 8192 bytes of stack; each variant's share "
      "of its samples):\n";
  const std::string profileWarnings =
      "\n\nwarning: variant 0's process has 800 samples (fewer than 1000).\n"
      "warning: variant 1's process has 800 samples (fewer than 1000).\n"
      "warning: variant 2's process has 800 samples (fewer than 1000).\n";
  // Pieces that must occur in this order, not the whole text. runsLeftOut is one unbroken stretch,
  // so nothing else may come between the runs left out, the interruption and the profile's
  // heading.
  const std::string parts[] = {"\n\nnote: a note on the probe.\nwarning: the load average was above 8", runsLeftOut,
                               "\nthe drain: chains through runPass\n",
                               "\n0.0 % through SDL_PollEvent: that SDL has no symbols", profileWarnings};
  std::size_t at = 0;
  for (const std::string& part : parts) {
    // Searching on from the end of the part before is what checks the order; a part that occurs
    // only earlier counts as missing.
    const std::size_t found = text.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\nafter " << at << " in\n" << text;
    at = found + part.size();
  }
  // The last part has to finish the text, so nothing may be printed after the profile's warnings.
  EXPECT_EQ(at, text.size()) << text;

  // The cut keeps the leading newline that tableCells looks for, and leaves out the tables before
  // the profile.
  const std::string profile = text.substr(text.find("\nprofile (perf"));
  // The figures follow from the model's counts, of 800 samples a variant: 40 chains cut short are
  // 5.0 %, 200 samples in libc.so.6 are 25.0 %.
  const struct {
    std::string label;
    std::vector<std::string> cells;
  } rows[] = {
      {"samples", {"samples", "800", "800", "800"}},
      {"chains cut short", {"chains cut short", "5.0 %", "5.0 %", "5.0 %"}},
      {"  libc.so.6", {"libc.so.6", "25.0 %", "25.0 %", "25.0 %"}},
      // The shares of each variant's own samples, a function absent from
      // one at 0.
      {"  X11_Pending (libSDL2.so)", {"X11_Pending (libSDL2.so)", "75.0 %", "0.0 %", "75.0 %"}},
      {"through SDL_PollEvent", {"through SDL_PollEvent", "50.0 %", "0.0 %", "50.0 %"}},
  };
  for (const auto& row : rows) EXPECT_EQ(tableCells(profile, row.label), row.cells) << row.label << "\n" << profile;
  // The drain's rows after its heading: its own samples and functions.
  const std::string drain = profile.substr(profile.find("\nthe drain"));
  EXPECT_EQ(tableCells(drain, "samples"), (std::vector<std::string>{"samples", "200", "200", "200"})) << drain;
  EXPECT_EQ(tableCells(drain, "  memcpy (libc.so.6)"),
            (std::vector<std::string>{"memcpy (libc.so.6)", "25.0 %", "25.0 %", "25.0 %"}))
      << drain;
}

TEST(SweepRunFiguresTest, TheTextTabulatesEachVariantsStartUpAndCpuTimeUnderTheMainTable) {
  const OutputModelFixture fixture;
  const std::string text = writeOutput({fixture.captures, fixture.comparisons, &fixture.sweep}, {});
  const std::size_t heading = text.find("\nStart-up and CPU time per run:");
  ASSERT_NE(heading, std::string::npos) << text;
  // If the main table were missing, find would give npos, which is not below the heading, and this
  // would fail as well.
  EXPECT_LT(text.find("\nvariant "), heading) << "after the drain's table";
  const std::string figures = text.substr(heading);
  // The baseline's row has six cells where the header has eight: its two verdict columns are blank
  // and tableCells skips them. Its CPU s per s is 1.02 / 2.5 = 0.408.
  const struct {
    std::string label;
    std::vector<std::string> cells;
  } rows[] = {
      {"variant ", {"variant", "first line ms", "ratio [interval]", "verdict", "CPU s", "CPU s per s",
                    "ratio [interval]", "verdict"}},
      {"variant 0", {"variant 0", "152.0", "baseline", "1.020", "0.4080", "baseline"}},
  };
  for (const auto& row : rows) EXPECT_EQ(tableCells(figures, row.label), row.cells) << row.label << "\n" << figures;
  // The columns are not in the Markdown's order: CPU s per s comes straight after CPU s here, so
  // the verdict on CPU time is the last cell, at 7.
  const std::vector<std::string> slow = tableCells(figures, "variant 1");
  ASSERT_EQ(slow.size(), 8U) << figures;
  EXPECT_EQ(slow[1], "456.0");
  // Only the start is compared: the ratio is exactly 3, while the further digits of its interval
  // are left open.
  EXPECT_EQ(slow[2].rfind("3 [2.9", 0), 0U) << slow[2];
  EXPECT_EQ(slow[3], "slower");
  EXPECT_EQ(slow[4], "0.5100");
  EXPECT_EQ(slow[7], "faster");
  // No start-up from any of its runs: a dash, and no verdict.
  const std::vector<std::string> none = tableCells(figures, "variant 2");
  ASSERT_GE(none.size(), 4U) << figures;
  EXPECT_EQ((std::vector<std::string>{none[1], none[2], none[3]}), (std::vector<std::string>{"-", "-", "-"}));
}

TEST(SweepClosingTest, TheJsonDocumentHoldsTheRunsLeftOutTheInterruptionAndTheProfile) {
  const OutputModelFixture fixture;
  OutputOptions options;
  options.format = OutputFormat::kJson;
  const std::string text = writeOutput({fixture.captures, fixture.comparisons, &fixture.sweep}, options);
  const Json document = Json::parse(text);
  const Json& sweep = document.at("sweep");
  EXPECT_EQ(sweep.at("interrupted"), true);
  EXPECT_EQ(sweep.at("interrupted_by"), "SIGINT");
  const Json& runs = sweep.at("runs");
  // One run of each kind, in this order: one that counted, one that failed, and one cut short by
  // the interruption, which is not marked as failed.
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_FALSE(runs.at(0).contains("standard_error_tail")) << runs.at(0);
  EXPECT_EQ(runs.at(1).at("failed"), true);
  EXPECT_EQ(runs.at(1).at("problem"), "it ended with status 1");
  // JSON carries the escape byte itself, encoded by the writer and restored by the parser; the
  // text output shows it as \x1b so that it cannot act on a terminal.
  EXPECT_EQ(runs.at(1).at("standard_error_tail"), Json::array({"SDL_Init failed", "a \x1b[2J line"}));
  EXPECT_EQ(runs.at(2).at("failed"), false);
  EXPECT_EQ(runs.at(2).at("interrupted"), true);
  // The notes are the text's alone; the warnings are the machine's.
  for (const Json& warning : document.at("warnings"))
    EXPECT_EQ(warning.get<std::string>().find("note"), std::string::npos) << warning;
  // Each run's start-up and CPU time, null where it gave none.
  EXPECT_EQ(runs.at(0).at("first_line_ms"), 152.5);
  EXPECT_EQ(runs.at(0).at("cpu_user_s"), 0.75);
  EXPECT_EQ(runs.at(0).at("cpu_system_s"), 0.25);
  EXPECT_EQ(runs.at(0).at("elapsed_s"), 2.5);
  EXPECT_EQ(runs.at(1).at("first_line_ms"), nullptr);
  EXPECT_EQ(runs.at(2).at("cpu_user_s"), nullptr);
  // The median over the variant's runs, null when none of them gave a start-up time.
  EXPECT_EQ(sweep.at("variants").at(1).at("first_line_ms_p50"), 456.0);
  EXPECT_EQ(sweep.at("variants").at(2).at("first_line_ms_p50"), nullptr);
  // Beside each comparison of the drains, those of the start-up and the CPU
  // time, at the same level.
  const Json& compared = document.at("comparisons").at(0);
  const Json& firstLine = compared.at("first_line_ms");
  EXPECT_EQ(firstLine.at("verdict"), "slower");
  // Five, one run for each of the sweep's rounds.
  EXPECT_EQ(firstLine.at("baseline_units"), 5);
  EXPECT_GT(firstLine.at("ratio_interval").at(0).get<double>(), 2.9) << firstLine;
  EXPECT_EQ(compared.at("cpu_seconds").at("verdict"), "faster");
  const Json& noStartUp = document.at("comparisons").at(1).at("first_line_ms");
  // Nothing to compare still gives an entry, with a dash for the verdict and null for the ratio,
  // so a consumer finds the same members in each comparison.
  EXPECT_EQ(noStartUp.at("verdict"), "-");
  EXPECT_EQ(noStartUp.at("ratio"), nullptr);
  ASSERT_EQ(sweep.at("profile").size(), 3U);
  // The whole entry is compared, so a member added to the profile has to be added here too; the
  // order of the members does not matter. The 600 and 200 samples by object make up the 800.
  EXPECT_EQ(sweep.at("profile").at(1),
            Json::parse(R"json({"variant": "variant 1", "samples": 800,
                            "by_object": {"libSDL2.so": 600, "libc.so.6": 200}, "chains_cut_short": 40,
                            "drain": {"samples": 200, "through_poll_event": 0, "by_object": {"libSDL2.so": 200}},
                            "warnings": ["variant 1's process has 800 samples (fewer than 1000)"]})json"));
  std::string error;
  // The reader must also accept a document with failed and interrupted runs and a profile in it.
  EXPECT_TRUE(capturesFromJson(text, "sweep.json", error)) << error;
}

// Bool() runs each TEST_P once with false and once with true. The names returned end up in the
// test's name, where GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(SummaryAndSweep, OutputFormatsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Sweep" : "Summary");
                         });

}  // namespace
