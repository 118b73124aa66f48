// The grammar of a report line, read back: the one definition that the
// summariser, the tests' line checks and the fuzz targets share.
//   "time: " ms "ms | sample: " ticks " | events:" count
// ms is -?(0|[1-9][0-9]*) "." [0-9]{3}; ticks and count are 0 or
// -?[1-9][0-9]*, right-aligned with spaces in fields of 5 and 3 characters
// that grow for longer numbers but never pad a number that fills them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

/// The pieces of one report line.
struct ReportFields {
  std::string_view milliseconds;  ///< as written, e.g. "0.013" or "-1.500"; points into the line
  std::int64_t ticks;             ///< the drain in counter ticks
  std::int64_t events;            ///< the event count
};

/// Parses `line`, given without its line end; nullopt unless the whole of it
/// is one report line whose numbers fit in signed 64 bits.
std::optional<ReportFields> parseReportLine(std::string_view line);
