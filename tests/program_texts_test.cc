// Environment: none.
#include "report/program_texts.h"

#include <gtest/gtest.h>

namespace {

// Each row goes through programTextOf alone and without a line end, and must come back as the kind
// beside it. The near misses differ from an accepted line by little: no colon, no byte count, one
// trailing character, no digit after the dollar sign, or an x among the digits.
TEST(ProgramTextTest, TellsTheProgramsOwnLinesFromAnythingElse) {
  const struct {
    const char* line;
    ProgramText text;
  } cases[] = {
      {"Heap use at exit:", ProgramText::kHeapSummary},
      {"  allocated    1383 blocks     111066 bytes", ProgramText::kHeapSummary},
      {"  freed        1383 blocks     111066 bytes", ProgramText::kHeapSummary},
      {"  unfreed   18446744073709551615 blocks 18446744073709551615 bytes", ProgramText::kHeapSummary},
      {"Runtime error 215 at $000055D0C0FFEE00", ProgramText::kErrorTitle},
      {"  at probe/report_line.cc:133 in void writeReportLine()", ProgramText::kErrorReport},
      {"  called from $000055D0C0FFEE10 runProbe() at probe/probe_loop.h:21", ProgramText::kErrorReport},
      {"  called from $00007FF6A1B21234 pollmeter.exe+0x1234", ProgramText::kErrorReport},
      // Near misses stay lines that fail a capture.
      {"Heap use at exit", ProgramText::kNone},
      {"  allocated 12 blocks", ProgramText::kNone},
      {"  leaked 1 blocks 2 bytes", ProgramText::kNone},
      {"  allocated 1 blocks 2 bytes!", ProgramText::kNone},
      {"Runtime error at $0000", ProgramText::kNone},
      {"Runtime error 215 at $", ProgramText::kNone},
      {"Runtime error 215 at $00x0", ProgramText::kNone},
      {"  called from somewhere", ProgramText::kNone},
      {"INFO: hello", ProgramText::kNone},
      {" ", ProgramText::kNone},
  };
  // EXPECT rather than ASSERT lets the loop go on through the table after a mismatch; the quotes
  // make a line of one space visible in the message.
  for (const auto& c : cases) EXPECT_EQ(programTextOf(c.line), c.text) << '"' << c.line << '"';
}

}  // namespace
