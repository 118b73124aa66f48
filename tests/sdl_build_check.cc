// Checks that the SDL DLL the Windows programs ship with (SDL2.dll, or
// SDL3.dll when built with POLLMETER_SDL3 1) is the one they were built
// against, in SDL's full build for Windows and not one configured without
// parts of what its event pump polls: the DLL's version is that of the
// headers, HIDAPI's device discovery (that of the HIDAPI joystick drivers)
// runs, and the renderers that SDL's default configuration builds are there.
//
//   sdl_build_check.exe    (its SDL DLL beside it; under Wine on Linux)
//
// Prints what it found; exit status 0 when all of it is there, 1 otherwise.
#include <cstdio>
#include <set>
#include <string>

#include "probe/sdl.h"

namespace {

/// An SDL version: major, minor and patch (SDL 3's micro).
struct Version {
  int major;
  int minor;
  int patch;
  bool operator==(const Version&) const = default;
};

/// The version of the headers built against.
#if POLLMETER_SDL3
constexpr Version kBuiltVersion{SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_MICRO_VERSION};
#else
constexpr Version kBuiltVersion{SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL};
#endif

/// The version of the SDL the program runs on.
Version linkedVersion() {
#if POLLMETER_SDL3
  const int version = SDL_GetVersion();
  return {SDL_VERSIONNUM_MAJOR(version), SDL_VERSIONNUM_MINOR(version), SDL_VERSIONNUM_MICRO(version)};
#else
  SDL_version version{};
  SDL_GetVersion(&version);
  return {version.major, version.minor, version.patch};
#endif
}

/// The names of the render drivers compiled into SDL; they do not depend on the GPU.
std::set<std::string> renderDrivers() {
  std::set<std::string> names;
  for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
#if POLLMETER_SDL3
    if (const char* name = SDL_GetRenderDriver(i)) names.insert(name);
#else
    SDL_RendererInfo info{};
    if (SDL_GetRenderDriverInfo(i, &info) == 0) names.insert(info.name);
#endif
  }
  return names;
}

}  // namespace

int main() {
  SDL_SetMainReady();
  int failures = 0;

  const Version linked = linkedVersion();
  const Version built = kBuiltVersion;
  std::printf("SDL %d.%d.%d, built against %d.%d.%d\n", linked.major, linked.minor, linked.patch,
              built.major, built.minor, built.patch);
  if (!(linked == built)) {
    std::printf("the DLL is not the SDL the programs were built against\n");
    ++failures;
  }

  // HIDAPI's device discovery, which SDL's joystick update polls from the
  // event pump, counts from 1 once it runs; a build without HIDAPI answers 0.
  // (SDL_hid_init cannot tell: without HIDAPI it has nothing to fail at.)
  if (SDL_hid_init() != 0) {
    const std::string error = SDL_GetError();
    // SDL 3's Windows back end of HIDAPI looks up functions of hid.dll and
    // cfgmgr32.dll first, and fails with this error of its own when one is
    // missing, as CM_Get_Device_Interface_PropertyW is in Wine 8: only a
    // build with HIDAPI gets that far.
    if (error.find("resolve DLL functions") != std::string::npos) {
      std::printf("HIDAPI is built in, but its Windows back end cannot start here: %s\n",
                  error.c_str());
    } else {
      std::printf("SDL_hid_init failed: %s\n", error.c_str());
      ++failures;
    }
  } else {
    const Uint32 changes = SDL_hid_device_change_count();
    std::printf("HIDAPI device discovery: change count %u\n", static_cast<unsigned>(changes));
    if (changes == 0) {
      std::printf("HIDAPI is not built in\n");
      ++failures;
    }
    SDL_hid_exit();
  }

  const std::set<std::string> renderers = renderDrivers();
  std::printf("render drivers:");
  for (const std::string& name : renderers) std::printf(" %s", name.c_str());
  std::printf("\n");
  // SDL 3 adds direct3d12, vulkan and gpu beside these, and may leave them
  // out where the toolchain lacks their headers.
  for (const char* expected : {"direct3d", "direct3d11", "opengl", "software"}) {
    if (renderers.count(expected) == 0) {
      std::printf("missing render driver: %s\n", expected);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
