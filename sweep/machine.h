// The state of the machine a sweep ran on, gathered without a word from the
// user: what it is (pollmeter's version, CPU, cores, system), how busy it
// was around each run, and which SDL each run's probe really loaded. The
// reads of /proc and /sys go through a root folder, "/" but in tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

/// The machine as it is, `environment` being the probe's ("NAME=VALUE"),
/// with no runs yet.
MachineRecord collectMachine(std::string pollmeterVersion, const std::vector<std::string>& environment,
                             const std::filesystem::path& root = "/");

/// The CPU's model name from root/proc/cpuinfo; empty when it is not there.
std::string cpuModel(const std::filesystem::path& root = "/");

/// The distinct scaling governors of root/sys/devices/system/cpu/cpu*,
/// "/" between them; none where no CPU shows one (as in most VMs).
std::optional<std::string> frequencyGovernor(const std::filesystem::path& root = "/");

/// The 1-minute load average from root/proc/loadavg; none where there is
/// none (Windows).
std::optional<double> loadAverage(const std::filesystem::path& root = "/");

/// The SDL 2 and SDL 3 libraries (libSDL2-2.0.so.0*, libSDL3.so.0*; SDL2.dll,
/// SDL3.dll beside the program on Windows) that process `pid` has loaded,
/// in the order of its map; both with sdl2-compat.
std::vector<LoadedLibrary> loadedSdl(long pid, const std::filesystem::path& root = "/");

/// SDL's version from the name of its library file: libSDL2-2.0.so.0.2600.5
/// is 2.26.5, libSDL2-2.0.so.0.14.0 2.0.14, libSDL3.so.0.4.14 3.4.14; empty
/// when the name does not say.
std::string sdlVersionOf(const std::string& fileName);

/// Every SDL any run loaded, each once, in the order first seen.
std::vector<LoadedLibrary> sdlLoaded(const MachineRecord& machine);

/// The machine in two lines for the text output, each ending in "\n".
std::string machineHeader(const MachineRecord& machine);

/// The machine as the JSON document's "machine" object (its runs left to
/// the sweep's).
nlohmann::ordered_json machineJson(const MachineRecord& machine);

/// A run's "load_start", "load_end" and "sdl" fields.
nlohmann::ordered_json runMachineJson(const RunMachine& run);

/// What in the machine's state may have disturbed the runs: a load above
/// the cores (one of them the sweep's own runs') as a run started, a governor other than performance.
std::vector<std::string> machineWarnings(const MachineRecord& machine);
