#include "report/program_texts.h"

#include <algorithm>
#include <cctype>

namespace {

bool digitsOnly(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

/// Takes `prefix` off the front of `text`; false when `text` does not start with it.
bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

/// Takes one or more spaces off the front of `text`.
bool takeSpaces(std::string_view& text) {
  const std::size_t count = std::min(text.find_first_not_of(' '), text.size());
  text.remove_prefix(count);
  return count > 0;
}

/// Takes a number off the front of `text`.
bool takeNumber(std::string_view& text) {
  const std::size_t count = std::min(text.find_first_not_of("0123456789"), text.size());
  if (count == 0) return false;
  text.remove_prefix(count);
  return true;
}

/// "  allocated    1383 blocks     111066 bytes" and its two siblings.
bool heapRow(std::string_view line) {
  if (!take(line, "  ") || !(take(line, "allocated") || take(line, "unfreed") || take(line, "freed"))) return false;
  return takeSpaces(line) && takeNumber(line) && take(line, " blocks") && takeSpaces(line) && takeNumber(line) &&
         line == " bytes";
}

/// "Runtime error 215 at $00005654e3a3c2d0".
bool errorTitle(std::string_view line) {
  if (!take(line, "Runtime error ")) return false;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !digitsOnly(line.substr(0, space))) return false;
  line.remove_prefix(space);
  return take(line, " at $") && !line.empty() &&
         std::all_of(line.begin(), line.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

ProgramText programTextOf(std::string_view line) {
  if (line == "Heap use at exit:" || heapRow(line)) return ProgramText::kHeapSummary;
  if (errorTitle(line)) return ProgramText::kErrorTitle;
  if (line.starts_with("  at ") || line.starts_with("  called from $")) return ProgramText::kErrorReport;
  return ProgramText::kNone;
}
