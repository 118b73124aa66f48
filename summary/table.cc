/*
 * Lays out a text table in two passes over its rows, one to measure the columns and one to pad and
 * join the cells, and prints single numbers through snprintf.
 */
#include "summary/table.h"

#include <algorithm>
#include <cstdio>

std::string alignedText(const TextTable& rows, const std::vector<std::size_t>& leftAligned) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    widths.resize(std::max(widths.size(), row.size()), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string padding(widths[i] - row[i].size(), ' ');
      const bool left = std::find(leftAligned.begin(), leftAligned.end(), i) != leftAligned.end();
      line += (i == 0 ? "" : "  ") + (left ? row[i] + padding : padding + row[i]);
    }
    // For a line of blanks alone, npos + 1 wraps to 0 and the whole line is erased.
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
