// The sweep as a whole: runs the probe under each variant in interleaved
// rounds, each in an order drawn from the sweep's seed, one run at a time
// or, with --duet, the baseline beside each other variant at once; compares
// the variants with the summariser's units, or by duet pairs, and says by
// its status how that went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/output.h"
#include "model/comparison.h"
#include "sweep/duet.h"
#include "sweep/inject.h"
#include "sweep/placement.h"
#include "sweep/placement_probe.h"
#include "sweep/process.h"
#include "sweep/profile.h"
#include "sweep/run.h"
#include "sweep/sdl_choice.h"
#include "sweep/variant.h"

/// Exit statuses of pollmeter-sweep.
enum SweepStatus : int {
  kSweepDone = 0,
  kSweepFailed = 1,   ///< a run failed, or an output could not be written
  kSweepUsage = 2,    ///< a usage error: nothing ran
  kSweepSlower = 3,   ///< --fail-if-slower and some variant is slower than the first
  /// Plus the signal's number (130 for SIGINT, 143 for SIGTERM, 129 for
  /// SIGHUP, as a shell gives a program those signals end): the signal
  /// ended the sweep after it had written what it had.
  kSweepInterrupted = 128,
};

/// The defaults of --rounds and --seconds: a sweep of two variants in
/// about two minutes, chosen by the calibration of the benchmarks.
inline constexpr std::size_t kDefaultRounds = 20;
inline constexpr double kDefaultSeconds = 2;
/// The runs of each variant before the counted rounds, when --warmup is not
/// given.
inline constexpr std::size_t kDefaultWarmup = 0;

struct SweepOptions {
  std::vector<Variant> variants;           ///< the first is the baseline
  std::vector<std::string> program;        ///< the probe's argv, argv[0] a path
  /// By variant, the SDL each runs on as checked before the sweep; empty
  /// when none was checked.
  std::vector<VariantSdl> sdl;
  RunLimits limits;
  std::size_t rounds = kDefaultRounds;
  std::size_t warmup = kDefaultWarmup;     ///< runs of each variant first, in no figure
  std::uint64_t seed = 0;                  ///< draws each round's order and each run's padding
  Placement placement;                     ///< the probe's CPUs and priority
  /// --duet: the baseline and each other variant run at once, on these two
  /// CPUs (placement's priority kept); none: one run at a time.
  std::optional<DuetCpus> duet;
  /// Set: before the first run, a placement probe on these CPUs chooses the
  /// one CPU of every run (placement.cpus is then not looked at).
  std::optional<CpuLayout> placementProbe;
  std::string version = "unknown";         ///< pollmeter's, for the machine's record
  std::vector<Injection> injections;       ///< --inject and --motions: each kind at most once
  double thresholdPercent = kDefaultThresholdPercent;  ///< --threshold: a verdict's noise threshold
  OutputOptions output;                    ///< the format, the exposition's labels, the plot
  std::string save;                        ///< folder for the captures; empty: none kept
  bool failIfSlower = false;
  bool progress = false;                   ///< the progress line on standard error
};

/// What the sweep uses from outside, each replaceable in tests.
struct SweepServices {
  ProcessLauncher& launcher;
  InputInjector* injector = nullptr;  ///< set when there are injections
  Profiler* profiler = nullptr;       ///< set for --profile
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  /// Moves the sweep off the CPUs the placement probe measures, then off
  /// the one it chose.
  std::function<bool(const std::vector<int>&, std::string&)> keepOff = keepOffCpus;
};

/// What the sweep says when it injects input into the free-running probe.
inline constexpr const char* kFreeRunningNote =
    "pollmeter runs free: each line's drain is that of one pass, while its events are those of every pass since "
    "the line before, most of them drained by passes that no line reports; for the drain of a full queue, sweep "
    "pollmeter-500 or pollmeter-1000, which wait after every pass";

/// True for the free-running probe (pollmeter, not pollmeter-500 or
/// pollmeter-1000), by its file name.
bool freeRunningProbe(const std::string& program);

/// Runs the sweep; returns its exit status.
int runSweep(const SweepOptions& options, SweepServices services);

/// The plan printed before the first run: the order of the runs (of the
/// duets, with --duet), the seed that drew it and the time they take at the
/// least.
std::string planText(const SweepOptions& options);

/// Lets SIGINT (Ctrl-C), SIGTERM and SIGHUP end the current run cleanly and
/// the sweep after it; forgets any that came before.
void catchInterrupts();
