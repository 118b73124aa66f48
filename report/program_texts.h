// The programs' own texts on standard error, which a capture made with 2>&1
// holds beside the report lines: the heap-use summary
//   "Heap use at exit:"
//   "  allocated" N "blocks" N "bytes", then "  freed ..." and "  unfreed ..."
// and the run-time error report
//   "Runtime error " CODE " at $" ADDRESS
//   "  at " FILE ":" LINE " in " FUNCTION
//   "  called from $" ADDRESS ... (one line per caller)
// and an empty line, which a capture's reader skips as it skips every one.
#pragma once

#include <string_view>

/// What a line that is not a report line is.
enum class ProgramText {
  kNone,         ///< none of the programs' texts
  kHeapSummary,  ///< a line of the heap-use summary
  kErrorTitle,   ///< the run-time error report's first line, "Runtime error ..."
  kErrorReport,  ///< any other line of the run-time error report
};

/// Which of the programs' texts `line` (given without its line end) is a
/// line of. Each line is judged alone, so that a capture read in parts
/// judges it alike.
ProgramText programTextOf(std::string_view line);
