/*
 * Names groups of capture files by what their paths share. Labels are tried in two rounds, first
 * common folders alone, then folder and common stem, and the second round replaces the labels of
 * all groups, not just the clashing ones. A label still empty or repeated after that gives way to
 * the group's number, and the member count is appended last.
 */
#include "summary/group_names.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeparators = "-_. ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// Whether a stem cut after `length` characters ends where a word or a
/// number of `stem` ends: not inside either.
bool endsAtBoundary(std::string_view stem, std::size_t length) {
  if (length == 0 || length == stem.size()) return true;
  const char next = stem[length];
  if (kSeparators.find(next) != std::string_view::npos) return true;
  // A change between digit and non-digit is a boundary too: "base12" may be cut after 4
  // characters, but not after 5, inside the number.
  return isDigit(next) != isDigit(stem[length - 1]);
}

/// The folder that holds every one of `paths`; empty when they lie in
/// different folders, or in the current one.
std::string commonFolder(const std::vector<std::string>& paths) {
  const fs::path folder = fs::path(paths.front()).parent_path();
  const bool shared = std::all_of(paths.begin(), paths.end(),
                                  [&folder](const std::string& path) { return fs::path(path).parent_path() == folder; });
  return shared ? folder.generic_string() : std::string();
}

/// "folder/stem", "folder/" or "stem" of `paths`; empty when they share
/// neither.
std::string folderAndStem(const std::vector<std::string>& paths) {
  std::string folder = commonFolder(paths);
  std::string stem = commonStem(paths);
  if (folder.empty()) return stem;
  return folder.append("/").append(stem);
}

/// Whether every one of `labels` is set and differs from every other.
bool allApart(const std::vector<std::string>& labels) {
  const std::set<std::string> distinct(labels.begin(), labels.end());
  return distinct.size() == labels.size() && distinct.count("") == 0;
}

}  // namespace

std::string commonStem(const std::vector<std::string>& paths) {
  std::vector<std::string> stems(paths.size());
  std::transform(paths.begin(), paths.end(), stems.begin(),
                 [](const std::string& path) { return fs::path(path).stem().string(); });
  // A single path keeps its whole stem, trailing separators included.
  if (stems.size() == 1) return stems.front();
  std::size_t length = stems.front().size();
  for (const std::string& stem : stems) {
    std::size_t same = 0;
    while (same < length && same < stem.size() && stem[same] == stems.front()[same]) ++same;
    length = same;
  }
  // Shortening to suit one stem can split a word in another, so each new length is checked against
  // all of them. For "base-1" and "base-12" the shared length 6 splits the 12, so it drops to 5,
  // and the separator is removed below to leave "base".
  while (length > 0 && !std::all_of(stems.begin(), stems.end(), [length](const std::string& stem) {
           return endsAtBoundary(stem, length);
         }))
    --length;
  std::string stem = stems.front().substr(0, length);
  while (!stem.empty() && kSeparators.find(stem.back()) != std::string_view::npos) stem.pop_back();
  return stem;
}

std::vector<std::string> groupNames(const std::vector<std::vector<std::string>>& groups, const std::string& units) {
  std::vector<std::string> labels;
  for (const std::vector<std::string>& paths : groups) {
    const std::string folder = commonFolder(paths);
    // An empty folder stays empty, without a slash, so that allApart rejects it.
    labels.push_back(folder.empty() ? folder : folder + "/");
  }
  if (!allApart(labels)) {
    labels.clear();
    std::transform(groups.begin(), groups.end(), std::back_inserter(labels), folderAndStem);
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const std::size_t same = static_cast<std::size_t>(std::count(labels.begin(), labels.end(), labels[i]));
    // The number is the group's position, so two numbered groups can't clash.
    std::string name = labels[i].empty() || same > 1 ? units + " " + std::to_string(i + 1) : labels[i];
    // The singular drops the last character, "runs" to "run", so units must be non-empty and end
    // in its plural letter.
    const std::string unit = groups[i].size() == 1 ? units.substr(0, units.size() - 1) : units;
    name.append(" (").append(std::to_string(groups[i].size())).append(" ").append(unit).append(")");
    names.push_back(std::move(name));
  }
  return names;
}
