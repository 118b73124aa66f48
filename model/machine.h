// The record of the machine a sweep ran on: what it is, how busy it was
// around each run, and which SDL each run's probe really loaded; and what in
// it may have disturbed the runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

/// A shared library as a running process has it mapped.
struct LoadedLibrary {
  std::string path;     ///< the file mapped, links resolved
  std::string version;  ///< "2.26.5", read from the file's name; empty when the name does not say

  bool operator==(const LoadedLibrary&) const = default;
};

/// What the machine was doing around one run.
struct RunMachine {
  std::string run;                  ///< "default-1", "quiet-1-warmup"
  std::optional<double> loadStart;  ///< the 1-minute load average as it started
  std::optional<double> loadEnd;    ///< and as it ended
  std::vector<LoadedLibrary> sdl;   ///< the SDLs its probe had loaded; empty when not seen
};

struct MachineRecord {
  std::string pollmeterVersion;
  std::string cpuModel;                  ///< empty when the system does not say
  unsigned cores = 0;                    ///< the hardware threads; 0 when unknown
  std::string system;                    ///< "Linux 6.1.0-18-amd64", "Windows 10.0.19045"
  std::optional<std::string> governor;   ///< the CPU frequency governors in use, "/" between; none when not shown
  std::optional<std::string> videoDriver;     ///< SDL_VIDEODRIVER as the probe is given it
  std::optional<std::string> display;         ///< DISPLAY
  std::optional<std::string> waylandDisplay;  ///< WAYLAND_DISPLAY
  std::vector<RunMachine> runs;          ///< in the order they ran
};

/// Every SDL any run loaded, each once, in the order first seen.
std::vector<LoadedLibrary> sdlLoaded(const MachineRecord& machine);

/// A load average as the texts give it, "1.25"; "?" for none.
std::string loadText(const std::optional<double>& load);

/// What in the machine's state may have disturbed the runs: a load above
/// the cores (one of them the sweep's own runs') as a run started, a governor other than performance.
std::vector<std::string> machineWarnings(const MachineRecord& machine);
