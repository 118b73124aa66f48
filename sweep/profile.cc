#include "sweep/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <set>
#include <utility>

#include "formats/table.h"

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

/// The share of `counts`'s samples under `key`, from 0 to 1.
double share(const SampleCounts& counts, const std::map<std::string, std::uint64_t>& keyed, const std::string& key) {
  const auto found = keyed.find(key);
  return found == keyed.end() || counts.samples == 0
             ? 0.0
             : static_cast<double>(found->second) / static_cast<double>(counts.samples);
}

/// One frame of a chain as perf script prints it: its function, and the file
/// name of its object without the folder.
using ScriptFrame = std::pair<std::string_view, std::string_view>;

/// The frame of a line "\t    7f35030abca4 SYMBOL (/path/to/object)"; none
/// for a line that is not indented, or not in that form. The symbol may hold
/// spaces and parentheses ("operator new(unsigned long)").
std::optional<ScriptFrame> parseFrame(std::string_view line) {
  if (line.empty() || (line.front() != '\t' && line.front() != ' ')) return std::nullopt;
  line = trimmed(line);
  const std::size_t space = line.find(' ');
  const std::size_t open = line.rfind(" (");
  if (space == std::string_view::npos || open == std::string_view::npos || open < space || line.back() != ')')
    return std::nullopt;
  std::string_view object = line.substr(open + 2, line.size() - open - 3);
  if (const std::size_t slash = object.rfind('/'); slash != std::string_view::npos) object = object.substr(slash + 1);
  return ScriptFrame{trimmed(line.substr(space, open - space)), object};
}

/// Where a whole chain begins: the program's main, or a thread's start in
/// the C library (start_thread, called by clone3 or, before glibc 2.34,
/// clone).
bool isEntry(std::string_view function) {
  return function == "main" || function == "start_thread" || function == "clone3" || function == "__clone3" ||
         function == "__clone" || function == "clone";
}

/// SDL_PollEvent as a chain names it: SDL 2 and 3 export it as a stub that
/// jumps through the dynamic API's table to SDL_PollEvent_REAL, so the stub
/// is never on the stack; sdl2-compat's own SDL_PollEvent may be.
bool isPollEvent(std::string_view function) {
  return function == "SDL_PollEvent" || function == "SDL_PollEvent_REAL";
}

/// SDL's libraries, and sdl2-compat's: libSDL2-2.0.so.0.3200.10, libSDL3.so.0.
bool isSdl(std::string_view object) { return object.starts_with("libSDL"); }

}  // namespace

void SampleCounts::add(const SampleChain& chain) {
  ++samples;
  ++byObject[chain.object];
  ++byFunction[chain.function + " (" + chain.object + ")"];
  ++bySdlFunction[chain.sdlFunction.empty() ? std::string(kNoSdlFrame) : chain.sdlFunction];
}

void ProfileTally::add(const SampleChain& chain) {
  process.add(chain);
  if (!chain.reachesEntry) ++cutShort;
  if (!chain.throughDrain) return;
  drain.add(chain);
  if (chain.throughPollEvent) ++drainThroughPollEvent;
}

void ChainReader::line(std::string_view text) {
  const std::optional<ScriptFrame> frame = parseFrame(text);
  if (!frame) {
    // Indented lines that are not frames are skipped; any other line (the
    // sample's header, the blank line after its chain) ends the sample.
    if (text.empty() || (text.front() != '\t' && text.front() != ' ')) finish();
    return;
  }
  const auto& [function, object] = *frame;
  if (!chain_) chain_ = SampleChain{std::string(function), std::string(object), {}};
  if (chain_->sdlFunction.empty() && isSdl(object))
    chain_->sdlFunction = std::string(function) + " (" + std::string(object) + ")";
  chain_->throughDrain = chain_->throughDrain || function == kDrainFunction;
  chain_->throughPollEvent = chain_->throughPollEvent || isPollEvent(function);
  chain_->reachesEntry = chain_->reachesEntry || isEntry(function);
}

void ChainReader::finish() {
  if (chain_) tally_.add(*chain_);
  chain_.reset();
}

Profiler::Profiler(ProcessLauncher& launcher, std::string perf, std::vector<std::string> environment)
    : launcher_(launcher), perf_(std::move(perf)), environment_(std::move(environment)) {}

bool Profiler::check(std::string& error) {
  std::error_code ignored;
  std::random_device random;
  const std::string file =
      (std::filesystem::temp_directory_path(ignored) / ("pollmeter-sweep-check-" + std::to_string(random()) + ".perf"))
          .string();
  std::unique_ptr<ChildProcess> trial =
      launcher_.start({perf_, "record", "-q", "-e", "cpu-clock", "-o", file, "--", "/bin/true"}, environment_, error);
  if (!trial) {
    error = "--profile: cannot run " + perf_ + ": " + error;
    return false;
  }
  std::string out;
  std::string err;
  std::optional<ProcessEnd> end;
  while (!(end = trial->end())) trial->wait(std::chrono::milliseconds(100), out, err);
  (void)std::remove(file.c_str());
  if (end->exited && end->code == 0) return true;
  std::string detail(trimmed(err.substr(0, err.find('\n'))));
  if (err.find("paranoid") != std::string::npos || err.find("ermission") != std::string::npos ||
      err.find("Access to performance monitoring") != std::string::npos)
    error = "--profile: perf is not permitted to sample here (" + detail +
            "); allow it with sysctl kernel.perf_event_paranoid=1 (or lower), or run the sweep as root";
  else if (err.find("not found") != std::string::npos || err.find("WARNING: perf not found") != std::string::npos)
    error = "--profile: perf has no tools for this kernel (" + detail + "); install linux-perf for it";
  else
    error = "--profile: perf cannot record here (" + end->describe() + "): " + detail;
  return false;
}

std::unique_ptr<ChildProcess> Profiler::record(long pid, const std::string& run, std::string& error) {
  return launcher_.start(
      {perf_, "record", "-q", "-e", "cpu-clock", "-F", std::to_string(kProfileHz), "--call-graph",
       "dwarf," + std::to_string(kProfileStackBytes), "-p", std::to_string(pid), "-o", fileOf(run)},
      environment_, error);
}

bool Profiler::finish(ChildProcess& recording, std::chrono::milliseconds grace, std::string& error) {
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
  if (end->exited && end->code == 0) return true;
  error = "perf record ended with " + end->describe() + ": " + std::string(trimmed(err.substr(0, err.find('\n'))));
  return false;
}

bool Profiler::read(const std::string& run, ProfileTally& tally, std::string& error) {
  const std::string file = fileOf(run);
  std::unique_ptr<ChildProcess> script =
      // Without inlined frames: each frame is then one address, in an object.
      launcher_.start({perf_, "script", "-i", file, "-F", "ip,sym,dso", "--no-inline"}, environment_, error);
  if (!script) {
    error = "cannot run perf script: " + error;
    return false;
  }
  std::string out;
  std::string err;
  std::string partial;
  ChainReader chains(tally);
  std::optional<ProcessEnd> end;
  while (!(end = script->end())) {
    script->wait(std::chrono::milliseconds(100), out, err);
    partial += out;
    out.clear();
    // Only whole lines are counted; the rest waits for its line end.
    std::size_t start = 0;
    for (std::size_t newline; (newline = partial.find('\n', start)) != std::string::npos; start = newline + 1)
      chains.line(std::string_view(partial).substr(start, newline - start));
    partial.erase(0, start);
    if (err.size() > 4096) err.erase(0, err.size() - 4096);
  }
  chains.line(partial);
  chains.finish();
  (void)std::remove(file.c_str());
  if (end->exited && end->code == 0) return true;
  error = "perf script ended with " + end->describe() + ": " + std::string(trimmed(err.substr(0, err.find('\n'))));
  return false;
}

namespace {

/// Appends to `rows` the `counts` of each tally: the samples, the objects of
/// at least 0.5 % anywhere and the `topFunctions` largest functions, each in
/// the order of its largest share in any variant.
void appendCounts(TextTable& rows, const std::vector<ProfileTally>& tallies, SampleCounts ProfileTally::*counts,
                  std::size_t topFunctions) {
  auto ranked = [&](std::map<std::string, std::uint64_t> SampleCounts::*keyed) {
    std::set<std::string> keys;
    for (const ProfileTally& tally : tallies)
      for (const auto& [key, count] : (tally.*counts).*keyed) keys.insert(key);
    std::vector<std::pair<double, std::string>> order;
    for (const std::string& key : keys) {
      double largest = 0;
      for (const ProfileTally& tally : tallies)
        largest = std::max(largest, share(tally.*counts, (tally.*counts).*keyed, key));
      order.emplace_back(largest, key);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    return order;
  };
  auto row = [&](const std::string& key, std::map<std::string, std::uint64_t> SampleCounts::*keyed) {
    std::vector<std::string> cells{"  " + key};
    for (const ProfileTally& tally : tallies) {
      const SampleCounts& each = tally.*counts;
      const auto found = (each.*keyed).find(key);
      cells.push_back(percent(found == (each.*keyed).end() ? 0 : found->second, each.samples));
    }
    return cells;
  };
  rows.push_back({"by shared object"});
  for (const auto& [largest, object] : ranked(&SampleCounts::byObject)) {
    if (largest < 0.005) break;
    rows.push_back(row(object, &SampleCounts::byObject));
  }
  rows.push_back({"top functions"});
  const auto functions = ranked(&SampleCounts::byFunction);
  for (std::size_t index = 0; index < functions.size() && index < topFunctions; ++index)
    rows.push_back(row(functions[index].second, &SampleCounts::byFunction));
  rows.push_back({"by SDL function (the innermost frame in SDL)"});
  const auto sdl = ranked(&SampleCounts::bySdlFunction);
  for (std::size_t index = 0; index < sdl.size() && index < topFunctions; ++index)
    rows.push_back(row(sdl[index].second, &SampleCounts::bySdlFunction));
}

/// The row of one figure of each tally, a share of its drain's or process's samples.
std::vector<std::string> shareRow(const std::string& label, const std::vector<ProfileTally>& tallies,
                                  std::uint64_t ProfileTally::*part, SampleCounts ProfileTally::*whole) {
  std::vector<std::string> cells{label};
  std::transform(tallies.begin(), tallies.end(), std::back_inserter(cells),
                 [&](const ProfileTally& tally) { return percent(tally.*part, (tally.*whole).samples); });
  return cells;
}

}  // namespace

std::string profileText(const std::vector<std::string>& names, const std::vector<ProfileTally>& tallies,
                        std::size_t topFunctions) {
  std::vector<std::string> header{""};
  header.insert(header.end(), names.begin(), names.end());
  TextTable rows{header, {"the whole process"}, {"samples"}};
  for (const ProfileTally& tally : tallies) rows.back().push_back(std::to_string(tally.process.samples));
  rows.push_back(shareRow("chains cut short", tallies, &ProfileTally::cutShort, &ProfileTally::process));
  appendCounts(rows, tallies, &ProfileTally::process, topFunctions);
  rows.push_back({"the drain: chains through " + std::string(kDrainFunction)});
  rows.push_back({"samples"});
  for (const ProfileTally& tally : tallies) rows.back().push_back(std::to_string(tally.drain.samples));
  rows.push_back(shareRow("through SDL_PollEvent", tallies, &ProfileTally::drainThroughPollEvent,
                          &ProfileTally::drain));
  appendCounts(rows, tallies, &ProfileTally::drain, topFunctions);

  std::string text = "\nprofile (perf, cpu-clock at " + std::to_string(kProfileHz) +
                     " Hz, call chains unwound from " + std::to_string(kProfileStackBytes) +
                     " bytes of stack; each variant's share of its samples";
  text += names.size() == 1 ? ", one variant and no comparison):\n" : "):\n";
  text += alignedText(rows);
  // A drain of whose samples none names SDL_PollEvent ran on an SDL without
  // symbols, whose frames are all [unknown].
  const bool unnamed = std::any_of(tallies.begin(), tallies.end(), [](const ProfileTally& tally) {
    return tally.drain.samples > 0 && tally.drainThroughPollEvent == 0;
  });
  if (unnamed)
    text += "0.0 % through SDL_PollEvent: that SDL has no symbols, and its functions show as [unknown]; "
            "docs/sweep.md says how to get them.\n";
  std::string warnings;
  for (std::size_t index = 0; index < tallies.size() && index < names.size(); ++index)
    for (const std::string& warning : profileWarnings(names[index], tallies[index]))
      warnings += "warning: " + warning + ".\n";
  if (!warnings.empty()) text += "\n" + warnings;
  return text;
}

std::vector<std::string> profileWarnings(const std::string& name, const ProfileTally& tally) {
  std::vector<std::string> warnings;
  auto counted = [](std::uint64_t samples) {
    return std::to_string(samples) + (samples == 1 ? " sample" : " samples");
  };
  // The largest standard error of a share is that of a share of one half.
  auto error = [](std::uint64_t samples) {
    return samples == 0 ? std::string(": nothing to rank")
                        : ": a share's standard error is up to " +
                              formatted("%.2g", 50.0 / std::sqrt(static_cast<double>(samples))) + " points";
  };
  const std::string fewer = " (fewer than " + std::to_string(kRankableSamples) + ")";
  if (tally.process.samples < kRankableSamples)
    warnings.push_back(name + "'s process has " + counted(tally.process.samples) + fewer + ", " +
                       std::to_string(tally.drain.samples) + " of them in the drain" + error(tally.process.samples) +
                       ", too much to rank functions by; run longer, or more rounds");
  else if (tally.drain.samples < kRankableSamples)
    warnings.push_back(name + "'s drain has " + counted(tally.drain.samples) + fewer + error(tally.drain.samples) +
                       ", too much to rank its functions by; run longer or more rounds (a paced probe drains "
                       "for well under a millisecond a second)");
  if (tally.process.samples > 0 &&
      static_cast<double>(tally.cutShort) > kCutShortWarned * static_cast<double>(tally.process.samples))
    warnings.push_back(name + ": " + percent(tally.cutShort, tally.process.samples) +
                       " of the call chains stop short of main or a thread's start (perf could not unwind "
                       "them), so its drain's count is low by up to as much");
  return warnings;
}
