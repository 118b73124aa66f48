/*
 * Reads facts about the computer, and about the SDL of a running process, from /proc, /sys and
 * system calls. collectMachine bundles the machine's facts into one record, while loadAverage and
 * loadedSdl stand apart from it. Files are looked up below a given root, so another directory tree
 * can take the place of the real one. A file that cannot be opened leads to an empty result, not
 * to an exception.
 */
#include "sweep/machine.h"

#include <algorithm>
#include <iterator>
#include <charconv>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace {

namespace fs = std::filesystem;

/// `path` (absolute) under `root`.
fs::path under(const fs::path& root, const fs::path& path) { return root / path.relative_path(); }

/// The value of `name` in "NAME=VALUE" entries; none when it is not set.
std::optional<std::string> variable(const std::vector<std::string>& environment, const std::string& name) {
  // The '=' must follow the name directly, so DISPLAY does not match "DISPLAYS=1". The first match
  // wins, and "DISPLAY=" gives an empty string, not none.
  const auto found = std::find_if(environment.begin(), environment.end(), [&name](const std::string& entry) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  });
  if (found == environment.end()) return std::nullopt;
  return found->substr(name.size() + 1);
}

std::string systemName() {
#ifdef _WIN32
  // GetVersionEx answers as the program's manifest allows; ntdll's
  // RtlGetVersion tells the truth.
  using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll == nullptr ? nullptr
                                    : reinterpret_cast<RtlGetVersion>(
                                          reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (get == nullptr || get(&version) != 0) return "Windows";
  return "Windows " + std::to_string(version.dwMajorVersion) + "." + std::to_string(version.dwMinorVersion) + "." +
         std::to_string(version.dwBuildNumber);
#else
  utsname name{};
  if (::uname(&name) != 0) return "unknown";
  return std::string(name.sysname) + " " + name.release;
#endif
}


}  // namespace

MachineRecord collectMachine(std::string pollmeterVersion, const std::vector<std::string>& environment,
                             const fs::path& root) {
  MachineRecord machine;
  machine.pollmeterVersion = std::move(pollmeterVersion);
  machine.cpuModel = cpuModel(root);
  // May be 0, the standard library's answer when the count is not known; like systemName, it does
  // not depend on root.
  machine.cores = std::thread::hardware_concurrency();
  machine.system = systemName();
  machine.governor = frequencyGovernor(root);
  // Looked up in the list passed in, not in this process's own environment, which may differ.
  machine.videoDriver = variable(environment, "SDL_VIDEODRIVER");
  machine.display = variable(environment, "DISPLAY");
  machine.waylandDisplay = variable(environment, "WAYLAND_DISPLAY");
  return machine;
}

std::string cpuModel(const fs::path& root) {
#ifdef _WIN32
  (void)root;
  // The registry's name of the first processor is the model.
  char name[256] = {};
  DWORD size = sizeof name;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString",
                   RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS)
    return {};
  return name;
#else
  std::ifstream cpuinfo(under(root, "/proc/cpuinfo"));
  // x86 names the model "model name"; some ARM kernels only "Hardware".
  std::string fallback;
  for (std::string line; std::getline(cpuinfo, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    // The keys in /proc/cpuinfo are padded with tabs before the colon, which would defeat the
    // comparisons below.
    key.erase(key.find_last_not_of(" \t") + 1);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "model name" && !value.empty()) return value;
    // Only kept aside: the loop goes on, since a later "model name" outranks it.
    if (key == "Hardware" && fallback.empty()) fallback = value;
  }
  return fallback;
#endif
}

std::optional<std::string> frequencyGovernor(const fs::path& root) {
  // A set, so CPUs with the same governor count once and the names come out sorted, as in
  // "performance/powersave".
  std::set<std::string> governors;
  std::error_code failure;
  // With failure passed, a directory that cannot be opened gives an empty loop instead of an
  // exception.
  for (const fs::directory_entry& cpu : fs::directory_iterator(under(root, "/sys/devices/system/cpu"), failure)) {
    const std::string name = cpu.path().filename().string();
    // Lets cpu0 and cpu12 through, but not neighbours such as cpufreq and cpuidle.
    if (name.size() < 4 || !name.starts_with("cpu") ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::ifstream file(cpu.path() / "cpufreq" / "scaling_governor");
    std::string governor;
    if (file >> governor) governors.insert(governor);
  }
  if (governors.empty()) return std::nullopt;
  std::string text;
  for (const std::string& governor : governors) text += (text.empty() ? "" : "/") + governor;
  return text;
}

std::optional<double> loadAverage(const fs::path& root) {
  std::ifstream file(under(root, "/proc/loadavg"));
  double load = 0;
  // Only the first number of the line is read, the one-minute average.
  if (!(file >> load)) return std::nullopt;
  return load;
}

std::string sdlVersionOf(const std::string& fileName) {
  static const std::regex sdl2(R"(libSDL2-2\.0\.so\.0\.(\d+)\.(\d+))");
  static const std::regex sdl3(R"(libSDL3\.so\.0\.(\d+)\.(\d+))");
  std::smatch match;
  // The whole name must match, so a bare libSDL3.so.0 fails both patterns and yields an empty
  // version.
  if (std::regex_match(fileName, match, sdl3)) return "3." + match[1].str() + "." + match[2].str();
  if (!std::regex_match(fileName, match, sdl2)) return {};
  // From 2.24 the library's minor number is the version's minor times 100
  // plus its patch; before, it was the patch of 2.0.
  const int minor = std::stoi(match[1].str());
  // libSDL2-2.0.so.0.18.2 has 18 here and gives 2.0.18; libSDL2-2.0.so.0.3000.5 gives 3000 / 100 =
  // 30 and so 2.30.5.
  if (minor < 100) return "2.0." + match[1].str();
  return "2." + std::to_string(minor / 100) + "." + match[2].str();
}

std::vector<LoadedLibrary> loadedSdl(long pid, const fs::path& root) {
  std::vector<LoadedLibrary> libraries;
#ifdef _WIN32
  (void)root;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return libraries;
  char image[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool named = QueryFullProcessImageNameA(process, 0, image, &size) != 0;
  // Closed before the result is looked at, so that neither outcome leaks the handle.
  CloseHandle(process);
  if (!named) return libraries;
  // The system loads a DLL from the program's folder first.
  const fs::path folder = fs::path(image).parent_path();
  for (const char* name : {"SDL2.dll", "SDL3.dll"}) {
    std::error_code failure;
    // Only the file's presence is tested, so the version stays empty.
    if (fs::exists(folder / name, failure)) libraries.push_back({(folder / name).string(), {}});
  }
#else
  std::ifstream maps(under(root, "/proc/" + std::to_string(pid) + "/maps"));
  std::set<std::string> seen;
  for (std::string line; std::getline(maps, line);) {
    // address perms offset dev inode path: the path from the first '/'.
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // The kernel adds this 10-character suffix once the mapped file is unlinked; left on, it would
    // spoil the name and the lookup.
    if (path.ends_with(" (deleted)")) path.erase(path.size() - 10);
    const std::string name = fs::path(path).filename().string();
    if (!name.starts_with("libSDL2-2.0.so.0") && !name.starts_with("libSDL3.so.0")) continue;
    // The kernel names the file mapped, links resolved; a name that still
    // looks like a link is resolved here, where it can be.
    std::error_code failure;
    const fs::path resolved = fs::canonical(under(root, path), failure);
    // Cuts the root off again: with root /tmp/r, a file resolved to /tmp/r/usr/lib/x is recorded
    // as /usr/lib/x. The root is made canonical too, or a link in it would give a wrong relative
    // path. A file that cannot be resolved keeps its path from maps.
    if (!failure) path = (fs::path("/") / fs::relative(resolved, fs::canonical(root, failure))).string();
    // A library is usually mapped in several segments with a line each, so the same path comes up
    // repeatedly.
    if (!seen.insert(path).second) continue;
    libraries.push_back({path, sdlVersionOf(fs::path(path).filename().string())});
  }
#endif
  return libraries;
}

