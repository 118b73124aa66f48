// Environment: none.
#include "report/report_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The milliseconds are compared as text, which keeps the sign of -0.000 and the digits as printed;
// ticks and events are compared as numbers. Fields wider than their padding are valid, up to both
// ends of the 64-bit range.
TEST(ParseReportLineTest, ReadsTheFieldsOfEveryValidShape) {
  const struct {
    const char* line;
    const char* milliseconds;
    std::int64_t ticks;
    std::int64_t events;
  } cases[] = {
      {"time: 0.013ms | sample: 12834 | events:  5", "0.013", 12834, 5},
      {"time: 0.000ms | sample:     0 | events:  0", "0.000", 0, 0},
      {"time: 3000.000ms | sample: 3000000000 | events:1234", "3000.000", 3'000'000'000, 1234},  // wide fields
      {"time: -1.500ms | sample: -1500000 | events: -5", "-1.500", -1'500'000, -5},
      {"time: 0.000ms | sample: 9223372036854775807 | events:  1", "0.000", INT64_MAX, 1},
      {"time: -0.000ms | sample: -9223372036854775808 | events:  1", "-0.000", INT64_MIN, 1},
  };
  for (const auto& c : cases) {
    const auto fields = parseReportLine(c.line);
    // Asserted, because the checks below dereference the result.
    ASSERT_TRUE(fields) << c.line;
    EXPECT_EQ(fields->milliseconds, c.milliseconds) << c.line;
    EXPECT_EQ(fields->ticks, c.ticks) << c.line;
    EXPECT_EQ(fields->events, c.events) << c.line;
  }
}

// Most rows change one detail of a valid line, so that each rule of the grammar is tested alone.
// Padding must be exact: a sample of five digits takes no extra space and one of four needs one.
// 9223372036854775808 is one above the largest 64-bit value and must be refused, not wrapped or
// clamped.
TEST(ParseReportLineTest, RejectsEverythingElse) {
  const char* cases[] = {
      "",
      "time: 0.013ms | sample: 12834 | events:  5\n",     // the line end is not part of the line
      "time: 0.013ms | sample: 12834 | events:  5\r",     //
      "time: 0.013ms | sample: 12834 | events:  5 ",      // trailing space
      " time: 0.013ms | sample: 12834 | events:  5",      //
      "time: 0.01ms | sample: 12834 | events:  5",        // two decimals
      "time: .013ms | sample: 12834 | events:  5",        //
      "time: 00.013ms | sample: 12834 | events:  5",      // leading zero
      "time: 0.013ms | sample:  12834 | events:  5",      // padding before a full field
      "time: 0.013ms | sample: 1234 | events:  5",        // too little padding
      "time: 0.013ms | sample:   012 | events:  5",       // leading zero in a field
      "time: 0.013ms | sample:    -0 | events:  5",       //
      "time: 0.013ms | sample: 12834 | events:   5",      // padding beyond the field
      "time: 0.013ms | sample: 12834 | events: 5",        //
      "time: 0.013ms | sample: 12834 | events:",          // missing count
      "time: 0.013ms | sample: 9223372036854775808 | events:  5",  // beyond int64
      "time: 0.013ms | sample: 12834 | events:99999999999999999999",
      "time: nan ms | sample: 12834 | events:  5",
      "Heap use at exit:",
  };
  // The quotes show leading and trailing blanks, and the empty line, in a failure message.
  for (const char* line : cases) EXPECT_FALSE(parseReportLine(line)) << '"' << line << '"';
}

}  // namespace
