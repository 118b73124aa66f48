// --profile: each run recorded by perf (cpu-clock samples, call chains
// unwound from a copy of the stack), the samples of a variant's runs counted
// by shared object and by function, for the whole process and for the drain
// alone, and the variants shown side by side.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/process.h"

/// perf's sampling rate, in samples a second of the probe's CPU time.
inline constexpr int kProfileHz = 1000;
/// The bytes of user stack that perf copies with each sample, from which
/// perf script unwinds the chain (DWARF call frame information): the
/// deepest drains seen, SDL 3 through sdl2-compat on X11, fit in it.
inline constexpr int kProfileStackBytes = 8192;
/// The probe's function of one pass (probe/probe_loop.cc): a chain through
/// it is the drain's, its SDL_PollEvent loop and the counter reads around it.
inline constexpr std::string_view kDrainFunction = "runPass";
/// Fewer samples than this in a table, and its order is not to be trusted:
/// a share's standard error, sqrt(p (1 - p) / n), is up to 1.6 points at
/// 1000 samples (0.95 for a share of 10 %).
inline constexpr std::uint64_t kRankableSamples = 1000;
/// Above this share of a variant's samples cut short, the drain's count is
/// warned of as too low.
inline constexpr double kCutShortWarned = 0.05;

/// One sample's call chain, reduced while it is read to what the counts need.
struct SampleChain {
  std::string function;           ///< the leaf frame's symbol; "[unknown]" when perf has none
  std::string object;             ///< the leaf frame's file name, e.g. "libSDL2-2.0.so.0.2600.5"
  std::string sdlFunction;        ///< the innermost frame in SDL, "FUNCTION (OBJECT)"; empty when none is
  bool throughDrain = false;      ///< a frame is kDrainFunction
  bool throughPollEvent = false;  ///< a frame is SDL_PollEvent or SDL 2/3's SDL_PollEvent_REAL
  bool reachesEntry = false;      ///< a frame is main or start_thread, where every whole chain begins
};

/// Samples counted by their leaf frame, and by the SDL function they are in.
struct SampleCounts {
  std::uint64_t samples = 0;
  std::map<std::string, std::uint64_t> byObject;       ///< the leaf's file name
  std::map<std::string, std::uint64_t> byFunction;     ///< the leaf, "FUNCTION (OBJECT)"
  std::map<std::string, std::uint64_t> bySdlFunction;  ///< SampleChain::sdlFunction; kNoSdlFrame for none

  /// Counts one sample.
  void add(const SampleChain& chain);
};

/// The key of SampleCounts::bySdlFunction for chains with no frame in SDL.
inline constexpr std::string_view kNoSdlFrame = "(no SDL frame)";

/// Where one variant's samples fell.
struct ProfileTally {
  SampleCounts process;                       ///< every sample of the probe's process
  SampleCounts drain;                         ///< those whose chain passes through kDrainFunction
  std::uint64_t drainThroughPollEvent = 0;  ///< of the drain's, those with a frame named SDL_PollEvent
  std::uint64_t cutShort = 0;               ///< samples whose chain reaches no entry: drain or not, unknown

  /// Counts one sample.
  void add(const SampleChain& chain);
};

/// Reads the text of `perf script -F ip,sym,dso --no-inline`, a line at a
/// time, into a tally: one chain per sample (its frames indented, leaf
/// first, the samples apart by unindented lines). Holds one sample's leaf.
class ChainReader {
 public:
  explicit ChainReader(ProfileTally& tally) : tally_(tally) {}

  /// One line, without its line end.
  void line(std::string_view text);
  /// Counts the last sample, at the end of the text.
  void finish();

 private:
  ProfileTally& tally_;
  std::optional<SampleChain> chain_;
};

/// Runs perf for the sweep.
class Profiler {
 public:
  /// `perf`: the perf executable.
  Profiler(ProcessLauncher& launcher, std::string perf, std::vector<std::string> environment);

  /// The folder that the recordings go to, until they are read.
  void useFolder(std::string folder) { folder_ = std::move(folder); }

  /// Checks that perf can sample here; false, with `error` saying what is
  /// wrong and what to do, when it cannot.
  bool check(std::string& error);
  /// Starts recording process `pid` into a file named after `run`.
  std::unique_ptr<ChildProcess> record(long pid, const std::string& run, std::string& error);
  /// Waits for a recording whose process has ended; kills it after `grace`.
  /// False, with `error` set, when perf did not end well.
  bool finish(ChildProcess& recording, std::chrono::milliseconds grace, std::string& error);
  /// Adds the samples of the recording of `run` to `tally` and removes it;
  /// false, with `error` set, when perf could not read it all.
  bool read(const std::string& run, ProfileTally& tally, std::string& error);

 private:
  std::string fileOf(const std::string& run) const { return folder_ + "/" + run + ".perf"; }

  ProcessLauncher& launcher_;
  std::string perf_;
  std::vector<std::string> environment_;
  std::string folder_;
};

/// What makes a variant's profile unreliable: too few samples to rank, or
/// too many chains cut short; a sentence each, without "warning: ".
std::vector<std::string> profileWarnings(const std::string& name, const ProfileTally& tally);
