/*
 * Lays a table out in two passes: the first makes the cells printable and finds each column's
 * width, the second pads and joins them. Both must measure the same printable text, or the
 * unsigned subtraction for the padding could wrap.
 */
#include "formats/table.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

/// The characters of valid UTF-8 `text`: a terminal's columns, but for wide
/// and combining characters.
std::size_t characters(std::string_view text) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so "é", two bytes, counts once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string alignedText(const TextTable& rows, const std::vector<std::size_t>& leftAligned) {
  TextTable shown;
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    // The maximum keeps a short row after a long one from dropping columns.
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) {
      cells.push_back(printable(row[i]));
      widths[i] = std::max(widths[i], characters(cells.back()));
    }
    shown.push_back(std::move(cells));
  }
  std::string text;
  for (const auto& row : shown) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string padding(widths[i] - characters(row[i]), ' ');
      const bool left = std::find(leftAligned.begin(), leftAligned.end(), i) != leftAligned.end();
      line += (i == 0 ? "" : "  ") + (left ? row[i] + padding : padding + row[i]);
    }
    // For a line of blanks only, npos + 1 wraps to 0 and the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

std::string formatted(const char* format, double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}
