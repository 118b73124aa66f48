// The versions of the JSON summary that the reader reads and those it
// refuses. Environment: none.
#include "formats/json_read.h"
#include "formats/json_write.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

/// A capture of 200 lines, one in eight with events, at 1 GHz.
CaptureReport sampleCapture(const std::string& name) {
  CaptureTally tally(name, InvalidLines::Fail, 2, std::nullopt);
  char room[48];
  for (std::uint64_t line = 1; line <= 200; ++line) {
    const auto ticks = static_cast<std::int64_t>(9000 + (line * 53) % 4000);
    tally.reportLine(line, {printedMilliseconds(ticks, 1'000'000'000, room), ticks, line % 8 == 0 ? 2 : 0});
  }
  std::string error;
  return *reportOf(tally, error);
}

/// The members that summaries written before documents named a schema may
/// lack, taken out of every capture of `document`, and its schema with them.
void writtenLongAgo(Json& document) {
  document.erase("schema");
  for (Json& capture : document.at("captures")) {
    // Erasing a key that is absent does nothing, so a capture need not have all of these;
    // "captures" and "worst" are read with at(), which throws when they are missing.
    for (const char* key : {"left_out", "runs", "blocks", "machines", "stalls", "frequency_mixed", "pool"})
      capture.erase(key);
    for (Json& drain : capture.at("worst")) drain.erase("source");
  }
}

TEST(SummarySchemaTest, ReadsSchemaOneAndSummariesWithoutOneAndRefusesOthersByName) {
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt"), sampleCapture("b.txt")};
  // ordered_json keeps the members in the order of the text. A sorted json would put "captures"
  // before "schema" and defeat both the check of the first member and the cases that move the
  // schema last.
  const Json written = Json::parse(jsonSummary(captures, compare(captures)));
  ASSERT_EQ(written.begin().key(), "schema") << "the first member";
  ASSERT_EQ(written.at("schema"), 1);
  const std::string newer =
      "x.json: written by a newer pollmeter (schema 2); this one reads schema 1 and summaries without a schema";
  // Left open at the bracket: each case adds its own reason and the closing one.
  const std::string notOne = "x.json: not a summary written by pollmeter-summary --json (";
  // Takes the schema as JSON text, so a string keeps its quotes: "1" in quotes is refused while
  // the number 1 is read.
  const auto notAVersion = [&notOne](const std::string& schema) {
    return notOne + "schema " + schema + " is not a version, a whole number from 1)";
  };
  const struct {
    const char* change;
    std::function<void(Json&)> make;
    std::string why;  ///< empty when the document is read
  } cases[] = {
      {"schema 1, as written", [](Json&) {}, ""},
      {"schema 1 last", [](Json& d) {
         // Assigning to a present key would keep its place; erasing it first makes the new one go
         // to the end, after the captures.
         d.erase("schema");
         d["schema"] = 1;
       }, ""},
      {"no schema, today's members", [](Json& d) { d.erase("schema"); }, ""},
      {"no schema, without the members added since the first summaries", writtenLongAgo, ""},
      {"schema 1 without runs", [](Json& d) { d["captures"][1].erase("runs"); }, notOne + "no runs)"},
      {"schema 1 without pool", [](Json& d) { d["captures"][0].erase("pool"); }, notOne + "no pool)"},
      {"schema 1 with a worst drain of no source", [](Json& d) { d["captures"][0]["worst"][1].erase("source"); },
       notOne + "no worst source)"},
      {"schema 2", [](Json& d) { d["schema"] = 2; }, newer},
      {"schema 2, its captures another layout",
       [](Json& d) {
         d["schema"] = 2;
         // An object keyed by name where schema 1 has an array. The expected error is still the
         // newer version, so the schema must be judged before the layout is complained of.
         d["captures"] = Json{{"a.txt", {{"p50_ms", 0.01}}}};
       }, newer},
      {"schema 2, nested deeper than any summary",
       [](Json& d) {
         d["schema"] = 2;
         d["captures"][0]["drain_ms"]["min"] = Json::parse("[[[[[[[[1]]]]]]]]");
       },
       newer},
      {"schema 2 last", [](Json& d) {
         // Here the captures come first and are valid as schema 1, yet the document must be
         // refused for the schema that follows them.
         d.erase("schema");
         d["schema"] = 2;
       }, newer},
      {"schema 18446744073709551615", [](Json& d) { d["schema"] = UINT64_MAX; },
       "x.json: written by a newer pollmeter (schema 18446744073709551615); this one reads schema 1 and summaries "
       "without a schema"},
      {"schema \"1\"", [](Json& d) { d["schema"] = "1"; }, notAVersion("\"1\"")},
      {"schema 1.5", [](Json& d) { d["schema"] = 1.5; }, notAVersion("1.5")},
      {"schema 1.0", [](Json& d) { d["schema"] = 1.0; }, notAVersion("1.0")},
      {"schema 0", [](Json& d) { d["schema"] = 0; }, notAVersion("0")},
      {"schema -1", [](Json& d) { d["schema"] = -1; }, notAVersion("-1")},
      {"schema null", [](Json& d) { d["schema"] = nullptr; }, notAVersion("null")},
      {"schema [1]", [](Json& d) { d["schema"] = Json::array({1}); },
       notAVersion("[1]")},
      {"a schema of control characters", [](Json& d) { d["schema"] = "\x1b[2J"; },
       notAVersion("\"\\u001b[2J\"")},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, since make edits it in place.
    Json document = written;
    c.make(document);
    std::string error;
    const auto read = capturesFromJson(document.dump(), "x.json", error);
    if (c.why.empty()) {
      ASSERT_TRUE(read) << c.change << ": " << error;
      ASSERT_EQ(read->size(), 2U) << c.change;
      EXPECT_EQ((*read)[1].name, "x.json:b.txt") << c.change;
      EXPECT_EQ((*read)[1].lines, 200U) << c.change;
      // Holds both for documents that keep "runs" and for the one stripped of it, where the reader
      // makes the run itself.
      EXPECT_EQ((*read)[1].runs.size(), 1U) << c.change << ": one run, kept or of its own figures";
      continue;
    }
    EXPECT_FALSE(read) << c.change;
    // The whole message is compared, so a refusal for another reason fails too.
    EXPECT_EQ(error, c.why) << c.change;
  }
}

TEST(SummarySchemaTest, ASummaryWithoutASchemaReadsAsOneOfItsDayWithoutTheLaterMembers) {
  const std::vector<CaptureReport> captures = {sampleCapture("a.txt")};
  Json document = Json::parse(jsonSummary(captures, {}));
  writtenLongAgo(document);
  std::string error;
  const auto read = capturesFromJson(document.dump(), "old.json", error);
  ASSERT_TRUE(read) << error;
  const CaptureReport& capture = read->front();
  EXPECT_EQ(capture.leftOut.heapSummary, 0U);
  ASSERT_EQ(capture.runs.size(), 1U);
  EXPECT_EQ(capture.runs[0].p50, capture.drain->p50) << "a summary is one run of its own figures";
  EXPECT_TRUE(capture.blocks.empty());
  EXPECT_TRUE(capture.machines.empty());
  // An unset optional, which differs from one that holds a count of zero.
  EXPECT_FALSE(capture.stalls) << "stalls not looked for, rather than none found";
  EXPECT_FALSE(capture.poolWithEvents) << "no pool: not in a merge";
  EXPECT_FALSE(capture.frequencyMixed);
  ASSERT_FALSE(capture.worst.empty());
  // With "source" erased, the reader fills it with the file's name and the capture's, joined by a
  // colon.
  EXPECT_EQ(capture.worst[0].source, "old.json:a.txt") << "a worst drain of the capture itself";
}

}  // namespace
