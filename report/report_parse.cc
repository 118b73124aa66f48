#include "report/report_parse.h"

#include <cstddef>
#include <cstring>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Consumes the literal `text` from the front of `rest`; false if it is not
/// there. Its length is known at compile time, so the comparison is inlined.
template <std::size_t N>
bool take(std::string_view& rest, const char (&text)[N]) {
  constexpr std::size_t length = N - 1;
  if (rest.size() < length || std::memcmp(rest.data(), text, length) != 0) return false;
  rest.remove_prefix(length);
  return true;
}

/// Consumes an integer field of `width`: spaces, then 0 or -?[1-9][0-9]*;
/// padded to exactly the width, or unpadded when the number fills it.
bool takeField(std::string_view& rest, std::size_t width, std::int64_t& value) {
  std::size_t at = 0;
  while (at < rest.size() && rest[at] == ' ') ++at;
  const std::size_t padding = at;
  const bool negative = at < rest.size() && rest[at] == '-';
  if (negative) ++at;
  const std::size_t first = at;
  while (at < rest.size() && isDigit(rest[at])) ++at;
  const std::size_t digits = at - first;
  if (digits == 0) return false;
  // Accumulated as a negative number, whose range holds INT64_MIN; only a
  // number of 19 digits or more can leave it.
  std::int64_t magnitude = 0;
  for (std::size_t i = first; i < at; ++i) {
    const int digit = rest[i] - '0';
    if (digits >= 19 && magnitude < (INT64_MIN + digit) / 10) return false;
    magnitude = magnitude * 10 - digit;
  }
  if (rest[first] == '0' && (digits > 1 || negative)) return false;
  if (at < width || (padding > 0 && at != width)) return false;
  if (!negative && magnitude == INT64_MIN) return false;
  value = negative ? magnitude : -magnitude;
  rest.remove_prefix(at);
  return true;
}

}  // namespace

std::optional<ReportFields> parseReportLine(std::string_view line) {
  std::string_view rest = line;
  if (!take(rest, "time: ")) return std::nullopt;
  std::size_t at = rest.starts_with('-') ? 1 : 0;
  const std::size_t first = at;
  while (at < rest.size() && isDigit(rest[at])) ++at;
  if (at == first || (rest[first] == '0' && at - first > 1)) return std::nullopt;
  if (at + 4 > rest.size() || rest[at] != '.' || !isDigit(rest[at + 1]) || !isDigit(rest[at + 2]) ||
      !isDigit(rest[at + 3]))
    return std::nullopt;
  ReportFields fields{rest.substr(0, at + 4), 0, 0};
  rest.remove_prefix(at + 4);
  if (!take(rest, "ms | sample: ") || !takeField(rest, 5, fields.ticks) || !take(rest, " | events:") ||
      !takeField(rest, 3, fields.events) || !rest.empty())
    return std::nullopt;
  return fields;
}
