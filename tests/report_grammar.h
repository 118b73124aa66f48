// Every line a test sees is checked against the one report grammar, with
// this platform's line end.
#pragma once

#include <string_view>

#include "report/line_end.h"
#include "report/report_parse.h"

/// True when `line` (line end included) is one whole report line followed by
/// this platform's line end and nothing else.
inline bool matchesReportGrammar(std::string_view line) {
  const std::string_view end(kLineEnd);
  return line.ends_with(end) && parseReportLine(line.substr(0, line.size() - end.size())).has_value();
}
