// --profile: each run recorded by perf (cpu-clock samples, call graphs),
// the samples of a variant's runs counted by shared object and by function,
// and the variants shown side by side.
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

/// Where one variant's samples fell; the leaf frame of each sample counts.
struct ProfileTally {
  std::uint64_t samples = 0;
  std::map<std::string, std::uint64_t> byObject;    ///< file name, e.g. "libSDL2-2.0.so.0.2600.5"
  std::map<std::string, std::uint64_t> byFunction;  ///< "FUNCTION (OBJECT)"

  /// Counts one line of `perf script -F ip,sym,dso -G`; ignores others.
  void addScriptLine(std::string_view line);
};

/// Runs perf for the sweep.
class Profiler {
 public:
  /// `perf`: the perf executable.
  Profiler(ProcessLauncher& launcher, std::string perf, std::vector<std::string> environment);

  /// The folder that the recordings go to, until they are read.
  void useFolder(std::string folder) { folder_ = std::move(folder); }

  /// Checks that perf can sample here; an empty string, or what is wrong
  /// and what to do.
  std::string check();
  /// Starts recording process `pid` into a file named after `run`.
  std::unique_ptr<ChildProcess> record(long pid, const std::string& run, std::string& error);
  /// Waits for a recording whose process has ended; kills it after `grace`.
  /// Returns its problem, or an empty string.
  std::string finish(ChildProcess& recording, std::chrono::milliseconds grace);
  /// Adds the samples of the recording of `run` to `tally` and removes it.
  std::string read(const std::string& run, ProfileTally& tally);

 private:
  std::string fileOf(const std::string& run) const { return folder_ + "/" + run + ".perf"; }

  ProcessLauncher& launcher_;
  std::string perf_;
  std::vector<std::string> environment_;
  std::string folder_;
};

/// The side-by-side tables: each variant's share of samples by shared object
/// (those of at least 0.5 % anywhere), then the `topFunctions` functions
/// with the largest share anywhere.
std::string profileTables(const std::vector<std::string>& names, const std::vector<ProfileTally>& tallies,
                          std::size_t topFunctions);
