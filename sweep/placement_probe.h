// The placement probe: before its first run the sweep runs the baseline
// variant's probe briefly on each candidate CPU in turn and pins every run
// to the steadiest of them, so that no run's figures depend on which core
// the system happened to put it on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/sweep_section.h"
#include "sweep/placement.h"
#include "sweep/process.h"
#include "sweep/run.h"

/// A display server's process: an X server or a Wayland compositor.
struct DisplayServerProcess {
  long pid = 0;
  std::string name;          ///< its command's name: "Xvfb", "weston"
  std::vector<int> allowed;  ///< the CPUs it may run on, ascending
};

/// What the placement probe knows of the machine's CPUs.
struct CpuLayout {
  std::vector<int> available;  ///< the CPUs this process may use, ascending
  std::vector<DisplayServerProcess> displayServers;
  /// Each available CPU's core, as its CPUs; a CPU not here is a core of its own.
  std::map<int, std::vector<int>> siblings;
};

/// The runs on each candidate CPU, and each one's measuring time: three
/// report lines (at 0, 250 and 500 ms), whose p50 one stall does not move,
/// where two would be averaged.
inline constexpr std::size_t kPlacementRuns = 2;
inline constexpr std::chrono::milliseconds kPlacementLength{600};

/// The CPUs the placement probe tries, ascending, and those it leaves out.
struct PlacementCandidates {
  std::vector<int> cpus;
  std::vector<SweepExcludedCpu> excluded;  ///< by CPU
};

/// The candidates of `layout`: the available CPUs less those a display
/// server is confined to (one that may run anywhere leaves none out) and
/// less one left to the sweep and its injector, when two or more remain:
/// the last of them that shares a core with a display server, else the last.
PlacementCandidates placementCandidates(const CpuLayout& layout);

/// True when `cpu` is a hardware thread of a core that a CPU a display
/// server of `layout` is confined to is on.
bool sharesDisplayCore(const CpuLayout& layout, int cpu);

/// The CPUs of the placement runs in the order run: `rounds` rounds over
/// `candidates`, ascending in the first and each round the reverse of the
/// one before, so that a drift of the machine falls on no one CPU.
std::vector<int> placementOrder(const std::vector<int>& candidates, std::size_t rounds);

/// The CPU the runs are pinned to: of the cores that share no core with a
/// display server (all of them when none such has a run), the one whose
/// slowest run was the fastest; none when no core has a run.
std::optional<int> steadiestCore(const std::vector<SweepPlacementCore>& cores);

/// "cores differ by N %: ..." naming the fast and the slow CPUs, when the
/// cores' p50s lie further apart than `thresholdPercent`; none when not.
std::optional<std::string> coresDifferWarning(const std::vector<SweepPlacementCore>& cores, double thresholdPercent);

/// What the plan says of the placement to come; empty when the system
/// places the probe.
std::string placementPlanText(const std::optional<CpuLayout>& layout, const Placement& placement);

/// The placement of every run when no probe decides it: --pin's CPUs, or
/// where the system places the probe.
SweepPlacement givenPlacement(const Placement& placement);

/// What a placement probe runs: the baseline variant's probe, as the sweep
/// runs it.
struct PlacementRequest {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::optional<Priority> priority;
  RunLimits limits;            ///< of each placement run: the sweep's, its length kPlacementLength
  CpuLayout layout;
  double thresholdPercent = 0;  ///< beyond which the cores are said to differ
  bool progress = false;        ///< a line on the terminal of `err` names the run under way
};

/// Runs the placement probe through `launcher` and decides the probe's CPU;
/// says each placement run that failed on `err`. With fewer than two
/// candidates it runs nothing: the probe goes on the one, or where the
/// system places it.
SweepPlacement probePlacement(const PlacementRequest& request, ProcessLauncher& launcher, RunObserver& observer,
                              std::FILE* err);

/// The layout of this machine's CPUs, the display servers that a probe
/// under `environment` draws through among them.
CpuLayout readCpuLayout(const std::vector<std::string>& environment);

// The system's side, in process_posix.cc and process_windows.cc.

/// The processes of the display servers that a probe under `environment`
/// draws through: those that hold the socket of its DISPLAY or its
/// WAYLAND_DISPLAY (Xvfb, Xorg, Xwayland, weston, mutter...), and the X
/// servers whose command line names its DISPLAY (another user's, whose
/// descriptors cannot be read); none on Windows.
std::vector<DisplayServerProcess> displayServers(const std::vector<std::string>& environment);
