#include "sweep/profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <utility>

#include "formats/table.h"
#include "formats/texts.h"

namespace {

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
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
    warnings.push_back(name + ": " + percentText(tally.cutShort, tally.process.samples) +
                       " of the call chains stop short of main or a thread's start (perf could not unwind "
                       "them), so its drain's count is low by up to as much");
  return warnings;
}
