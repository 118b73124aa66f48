// The standard error of a death test, matched with std::regex.
// GoogleTest's own regular expressions on Windows know neither character
// classes nor counts, so the reports are matched the same way everywhere.
#pragma once

#include <gmock/gmock.h>

#include <regex>
#include <string>

/// Matches a run-time error report that contains a match of `pattern`
/// (ECMAScript syntax; anchor it with ^ to match from the first line).
inline testing::Matcher<const std::string&> reportMatches(const std::string& pattern) {
  const std::regex expression(pattern);
  return testing::Truly(
      [expression](const std::string& report) { return std::regex_search(report, expression); });
}
