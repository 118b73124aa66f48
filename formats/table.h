// Rows of cells as the plain-text tables of pollmeter-summary and
// pollmeter-sweep show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/printable.h"

using TextTable = std::vector<std::vector<std::string>>;

/// One line a row, LF-ended, without trailing blanks, each cell through
/// printable. Each column is as wide (in characters) as its widest cell, with two spaces before every column but the
/// first; the columns in `leftAligned` (indices) read left to right, the
/// others are right-aligned. Rows may have fewer cells than others.
std::string alignedText(const TextTable& rows, const std::vector<std::size_t>& leftAligned = {0});

/// `value` as std::snprintf writes it with `format`, a literal with one
/// conversion of a double (such as "%.4g"); at most 63 characters.
std::string formatted(const char* format, double value);
