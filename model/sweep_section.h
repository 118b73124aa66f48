// What a sweep adds to the captures and comparisons that every format
// writes: its plan, its machine, its variants with their SDL and checks,
// each of its runs, and its profile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/consistency.h"
#include "model/machine.h"
#include "model/metric_label.h"
#include "model/power.h"
#include "model/profile.h"
#include "model/report.h"

/// The SDL a variant's runs are on, as checked before the sweep.
struct SweepSdlPart {
  std::string api;                              ///< "sdl2", "sdl2-compat" or "sdl3"
  std::string version;                          ///< "2.26.5"
  std::string videoDriver;                      ///< the driver SDL chose
  std::optional<std::string> videoDriverAsked;  ///< the driver the variant asks for; none when it asks for none
  std::vector<LoadedLibrary> libraries;         ///< each SDL loaded, with the version it reports
};

/// A figure that each run gives once, over one variant's runs that ended as
/// asked.
struct SweepRunFigure {
  std::optional<double> p50;             ///< the median of its runs' values; none without any
  std::optional<Comparison> comparison;  ///< with the baseline's runs, as the drain's p50; none for the baseline
};

/// One variant of a sweep, in the order of its capture.
struct SweepVariantPart {
  std::string name;
  /// Each variable the variant sets, or unsets (none), in its order.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  std::string explanation;               ///< what it is for; empty when it says nothing
  std::string program;                   ///< the probe it runs
  std::optional<SweepSdlPart> sdl;       ///< none when no SDL was checked
  std::size_t runsMeasured = 0;          ///< its runs in the figures
  Consistency consistency;               ///< its rounds checked against each other
  RunStates states;                      ///< its runs' p50s in one group or two
  std::string description;               ///< "NAME: what it changes; SDL 2.26.5 (sdl2), video driver x11"
  std::vector<MetricLabel> info;         ///< what its info metric says: program, SDL, driver, machine
  SweepRunFigure firstLineMs;            ///< from the start to the first report line, ms
  SweepRunFigure cpuSeconds;             ///< CPU time, user and system, s
  std::optional<double> cpuPerSecond;    ///< the median of its runs' CPU seconds per second of run; none without any
};

/// One run of a sweep, in the order run.
struct SweepRunPart {
  std::string variant;
  std::size_t round = 1;                 ///< from 1
  bool warmup = false;
  std::uint64_t lines = 0;
  std::uint64_t motions = 0;             ///< the pointer motions injected; 0 when none were asked for
  std::vector<std::pair<std::string, std::uint64_t>> injected;  ///< each kind asked for, and how many went in
  std::string endedWith;                 ///< "status 0", "signal 9 (Killed)"; empty when it did not start
  std::string problem;                   ///< what went wrong: in no figure; empty when nothing did
  bool interrupted = false;              ///< cut short by the sweep's interruption: in no figure
  RunMachine machine;                    ///< the load around it, the SDL its probe loaded
  std::optional<std::vector<std::string>> standardErrorTail;  ///< a failed run's last lines of standard error
  std::optional<double> firstLineMs;     ///< from just before its start to its first complete line; none without one
  std::optional<double> cpuUserSeconds;  ///< of its process group; none where the system did not say
  std::optional<double> cpuSystemSeconds;  ///< as cpuUserSeconds
  double elapsedSeconds = 0;             ///< from just before its start to its end; 0 when it did not start
  std::optional<std::size_t> duet = std::nullopt;  ///< the duet it was a run of, from 1; none outside a duet sweep
  std::optional<int> cpu = std::nullopt;  ///< the one CPU it was pinned to, in a duet
};

/// A duet sweep's own figures, over all its duets.
struct SweepDuetPart {
  std::array<int, 2> cpus{};             ///< the first CPU and the second
  /// How much slower (%) a run on the second CPU read than one on the
  /// first, the variants' own differences cancelled; none without a pair.
  std::optional<double> coreDifferencePercent;
  /// The correlation of the two runs' log p50s within a duet, each centred
  /// on its variant's and order's mean; none with too few duets.
  std::optional<double> correlation;
};

/// One CPU as the placement probe measured it.
struct SweepPlacementCore {
  int cpu = 0;
  double p50Ms = 0;            ///< the median of its runs' p50s
  std::vector<double> runs;    ///< each placement run's drain p50 (ms), in the order run
  bool sharesDisplayCore = false;  ///< a hardware thread of a core that a display server's CPU is on
};

/// A CPU the placement probe did not try, and why.
struct SweepExcludedCpu {
  int cpu = 0;
  std::string why;             ///< "Xvfb (pid 412) is confined to it"
};

/// Where every run of the sweep placed the probe, and how that was decided.
struct SweepPlacement {
  std::string by = "none";     ///< "probe", "only-candidate", "--pin" or "none" (where the system places it)
  std::vector<int> cpus;       ///< the probe's CPUs in every run; empty: where the system places it
  std::vector<SweepPlacementCore> cores;   ///< by CPU; empty when no probe ran
  std::vector<SweepExcludedCpu> excluded;  ///< by CPU
  std::string summary;         ///< one line: where, and by what
  std::optional<std::string> warning;      ///< "cores differ by N %: ..."; none when within the threshold
};

struct SweepSection {
  std::string program;                   ///< the probe, as given
  double secondsPerRun = 0;
  std::size_t rounds = 0;
  std::uint64_t seed = 0;                ///< drew each round's order and each run's padding
  double thresholdPercent = 0;
  std::optional<double> motionsPerSecond;  ///< none when no motions are injected
  std::vector<std::pair<std::string, double>> injectionRates;  ///< each kind injected, per second
  std::optional<std::string> interruptedBy;  ///< the end request's name, when one cut the sweep short
  MachineRecord machine;                 ///< what the sweep ran on, and how busy it was around each run
  std::string intervals;                 ///< one line: what the intervals stand for and what a verdict needs
  std::vector<SweepVariantPart> variants;  ///< by capture
  std::vector<SweepRunPart> runs;        ///< in the order run
  std::vector<std::string> notes;        ///< what the text says before its warnings, a "note: " line each
  SweepPlacement placement;
  std::optional<SweepPower> power;       ///< what the sweep could have found; none with too few runs or no spread
  std::optional<SweepProfile> profile;   ///< each variant's, by capture; none when not profiled
  std::optional<SweepDuetPart> duet;     ///< none unless the runs went in duets (--duet)
};

/// "round 2" or "warm-up 1", `round` from 0.
inline std::string runLabel(std::size_t round, bool warmup) {
  return (warmup ? "warm-up " : "round ") + std::to_string(round + 1);
}
