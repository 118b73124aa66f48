#include "sweep/profile.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "summary/table.h"

namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

double share(const ProfileTally& tally, const std::map<std::string, std::uint64_t>& counts, const std::string& key) {
  const auto found = counts.find(key);
  return found == counts.end() || tally.samples == 0
             ? 0.0
             : static_cast<double>(found->second) / static_cast<double>(tally.samples);
}

}  // namespace

void ProfileTally::addScriptLine(std::string_view line) {
  // "    7f35030abca4 SYMBOL (/path/to/object)"; the symbol may hold spaces.
  line = trimmed(line);
  const std::size_t space = line.find(' ');
  const std::size_t open = line.rfind(" (");
  if (space == std::string_view::npos || open == std::string_view::npos || open < space || line.back() != ')')
    return;
  std::string_view object = line.substr(open + 2, line.size() - open - 3);
  if (const std::size_t slash = object.rfind('/'); slash != std::string_view::npos) object = object.substr(slash + 1);
  const std::string_view function = trimmed(line.substr(space, open - space));
  ++samples;
  ++byObject[std::string(object)];
  ++byFunction[std::string(function) + " (" + std::string(object) + ")"];
}

Profiler::Profiler(ProcessLauncher& launcher, std::string perf, std::vector<std::string> environment)
    : launcher_(launcher), perf_(std::move(perf)), environment_(std::move(environment)) {}

std::string Profiler::check() {
  std::string error;
  std::error_code ignored;
  std::random_device random;
  const std::string file =
      (std::filesystem::temp_directory_path(ignored) / ("pollmeter-sweep-check-" + std::to_string(random()) + ".perf"))
          .string();
  std::unique_ptr<ChildProcess> trial =
      launcher_.start({perf_, "record", "-q", "-e", "cpu-clock", "-o", file, "--", "/bin/true"}, environment_, error);
  if (!trial) return "--profile: cannot run " + perf_ + ": " + error;
  std::string out;
  std::string err;
  std::optional<ProcessEnd> end;
  while (!(end = trial->end())) trial->wait(std::chrono::milliseconds(100), out, err);
  (void)std::remove(file.c_str());
  if (end->exited && end->code == 0) return {};
  std::string detail(trimmed(err.substr(0, err.find('\n'))));
  if (err.find("paranoid") != std::string::npos || err.find("ermission") != std::string::npos ||
      err.find("Access to performance monitoring") != std::string::npos)
    return "--profile: perf is not permitted to sample here (" + detail +
           "); allow it with sysctl kernel.perf_event_paranoid=1 (or lower), or run the sweep as root";
  if (err.find("not found") != std::string::npos || err.find("WARNING: perf not found") != std::string::npos)
    return "--profile: perf has no tools for this kernel (" + detail + "); install linux-perf for it";
  return "--profile: perf cannot record here (" + end->describe() + "): " + detail;
}

std::unique_ptr<ChildProcess> Profiler::record(long pid, const std::string& run, std::string& error) {
  return launcher_.start(
      {perf_, "record", "-q", "-e", "cpu-clock", "-g", "-p", std::to_string(pid), "-o", fileOf(run)}, environment_,
      error);
}

std::string Profiler::finish(ChildProcess& recording, std::chrono::milliseconds grace) {
  std::string out;
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::optional<ProcessEnd> end;
  while (!(end = recording.end())) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // perf ends when the process it records does; one that did not is
      // asked as Ctrl-C would, which writes out what it has.
      recording.requestEnd();
    }
    recording.wait(std::chrono::milliseconds(50), out, err);
    if (std::chrono::steady_clock::now() >= deadline + grace) recording.kill();
  }
  if (end->exited && end->code == 0) return {};
  return "perf record ended with " + end->describe() + ": " + std::string(trimmed(err.substr(0, err.find('\n'))));
}

std::string Profiler::read(const std::string& run, ProfileTally& tally) {
  std::string error;
  const std::string file = fileOf(run);
  std::unique_ptr<ChildProcess> script =
      launcher_.start({perf_, "script", "-i", file, "-F", "ip,sym,dso", "-G"}, environment_, error);
  if (!script) return "cannot run perf script: " + error;
  std::string out;
  std::string err;
  std::string partial;
  std::optional<ProcessEnd> end;
  while (!(end = script->end())) {
    script->wait(std::chrono::milliseconds(100), out, err);
    partial += out;
    out.clear();
    // Only whole lines are counted; the rest waits for its line end.
    std::size_t start = 0;
    for (std::size_t newline; (newline = partial.find('\n', start)) != std::string::npos; start = newline + 1)
      tally.addScriptLine(std::string_view(partial).substr(start, newline - start));
    partial.erase(0, start);
    if (err.size() > 4096) err.erase(0, err.size() - 4096);
  }
  tally.addScriptLine(partial);
  (void)std::remove(file.c_str());
  if (end->exited && end->code == 0) return {};
  return "perf script ended with " + end->describe() + ": " + std::string(trimmed(err.substr(0, err.find('\n'))));
}

std::string profileTables(const std::vector<std::string>& names, const std::vector<ProfileTally>& tallies,
                          std::size_t topFunctions) {
  std::vector<std::string> header{""};
  header.insert(header.end(), names.begin(), names.end());
  std::vector<std::vector<std::string>> rows{header, {"samples"}};
  for (const ProfileTally& tally : tallies) rows.back().push_back(std::to_string(tally.samples));

  // Objects and functions in the order of their largest share in any variant.
  auto ranked = [&](std::map<std::string, std::uint64_t> ProfileTally::*counts) {
    std::set<std::string> keys;
    for (const ProfileTally& tally : tallies)
      for (const auto& [key, count] : tally.*counts) keys.insert(key);
    std::vector<std::pair<double, std::string>> order;
    for (const std::string& key : keys) {
      double largest = 0;
      for (const ProfileTally& tally : tallies) largest = std::max(largest, share(tally, tally.*counts, key));
      order.emplace_back(largest, key);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return order;
  };
  rows.push_back({"by shared object"});
  for (const auto& [largest, object] : ranked(&ProfileTally::byObject)) {
    if (largest < 0.005) break;
    std::vector<std::string> row{"  " + object};
    for (const ProfileTally& tally : tallies) {
      const auto found = tally.byObject.find(object);
      row.push_back(percent(found == tally.byObject.end() ? 0 : found->second, tally.samples));
    }
    rows.push_back(std::move(row));
  }
  rows.push_back({"top functions"});
  std::size_t shown = 0;
  for (const auto& [largest, function] : ranked(&ProfileTally::byFunction)) {
    if (shown++ == topFunctions) break;
    std::vector<std::string> row{"  " + function};
    for (const ProfileTally& tally : tallies) {
      const auto found = tally.byFunction.find(function);
      row.push_back(percent(found == tally.byFunction.end() ? 0 : found->second, tally.samples));
    }
    rows.push_back(std::move(row));
  }
  return alignedText(rows);
}
