// The state of the machine a sweep ran on, gathered without a word from the
// user: what it is (pollmeter's version, CPU, cores, system), how busy it
// was around each run, and which SDL each run's probe really loaded. The
// reads of /proc and /sys go through a root folder, "/" but in tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/machine.h"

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
