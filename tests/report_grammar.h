// The grammar of a report line, written once; every line a test sees is
// checked against it.
#pragma once

#include <regex>
#include <string>
#include <string_view>

#include "probe/report_line.h"

/// True when `line` (line end included) is one whole report line:
///   "time: " ms "ms | sample: " ticks " | events:" count line-end
/// ms has exactly three decimals and no padding; ticks and count are
/// integers right-aligned in fields of 5 and 3 that grow but never pad a
/// number that already fills them.
inline bool matchesReportGrammar(std::string_view line) {
  static const std::regex grammar(
      "time: -?(?:0|[1-9][0-9]*)\\.[0-9]{3}ms \\| sample: ( *(?:0|-?[1-9][0-9]*))"
      " \\| events:( *(?:0|-?[1-9][0-9]*))" +
      std::string(kLineEnd));
  std::match_results<std::string_view::const_iterator> fields;
  if (!std::regex_match(line.begin(), line.end(), fields, grammar)) return false;
  auto fillsField = [](std::string_view field, std::size_t width) {
    return field.size() == width || (field.size() > width && field.front() != ' ');
  };
  return fillsField({fields[1].first, fields[1].second}, 5) &&
         fillsField({fields[2].first, fields[2].second}, 3);
}
