// Rows of cells as the plain-text tables of pollmeter-summary and
// pollmeter-sweep show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

using TextTable = std::vector<std::vector<std::string>>;

/// `text` as a terminal shows it, without acting on it: valid UTF-8 kept;
/// control bytes (below 0x20, and 0x7F), the C1 controls U+0080 to U+009F
/// and every byte that is not part of valid UTF-8 written as \xNN. Applied
/// twice it gives the same text.
std::string printable(std::string_view text);

/// One line a row, LF-ended, without trailing blanks, each cell through
/// printable. Each column is as wide (in characters) as its widest cell, with two spaces before every column but the
/// first; the columns in `leftAligned` (indices) read left to right, the
/// others are right-aligned. Rows may have fewer cells than others.
std::string alignedText(const TextTable& rows, const std::vector<std::size_t>& leftAligned = {0});

/// `value` as std::snprintf writes it with `format`, a literal with one
/// conversion of a double (such as "%.4g"); at most 63 characters.
std::string formatted(const char* format, double value);
