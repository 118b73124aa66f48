// The SDL that a probe runs on, as the sweep's presets and checks need it:
// which SDL's hints its process reads, the library's version, the platform,
// and the video driver asked for.
#pragma once

#include <string>

/// Which SDL's code reads the hints in the probe's process.
enum class SdlApi {
  kSdl2,        ///< an SDL 2 library (2.0.18 or later)
  kSdl2Compat,  ///< sdl2-compat: an SDL 2 program on SDL 3, which renames some SDL 2 variables
  kSdl3,        ///< a program built against SDL 3
};

enum class TargetOs { kLinux, kWindows };

struct SdlVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;

  auto operator<=>(const SdlVersion&) const = default;
};

/// "2.26.5".
inline std::string versionText(const SdlVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

/// "sdl2", "sdl2-compat" or "sdl3", as the outputs and origin records name
/// the API.
inline const char* apiName(SdlApi api) {
  switch (api) {
    case SdlApi::kSdl2: return "sdl2";
    case SdlApi::kSdl2Compat: return "sdl2-compat";
    case SdlApi::kSdl3: return "sdl3";
  }
  return "sdl2";
}

struct SdlTarget {
  SdlApi api = SdlApi::kSdl2;
  /// The version of the SDL whose code runs: SDL 3's under sdl2-compat; all
  /// zero when it is not known.
  SdlVersion version;
  TargetOs os = TargetOs::kLinux;
  /// SDL_VIDEODRIVER as asked for ("x11", "wayland", "windows", ...); empty:
  /// SDL's own choice.
  std::string videoDriver;
};
