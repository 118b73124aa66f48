// Checks that SDL2.dll, the library the Windows programs ship with, is SDL's
// full build for Windows and not one configured without parts of what its
// event pump polls: HIDAPI's device discovery (that of the HIDAPI joystick
// drivers) runs, and the renderers that SDL's default configuration builds
// are there.
//
//   sdl_build_check.exe    (SDL2.dll beside it; under Wine on Linux)
//
// Prints what it found; exit status 0 when all of it is there, 1 otherwise.
#include <SDL.h>

#include <cstdio>
#include <set>
#include <string>

int main() {
  SDL_SetMainReady();
  int failures = 0;

  // HIDAPI's device discovery, which SDL's joystick update polls from the
  // event pump, counts from 1 once it runs; a build without HIDAPI answers 0.
  // (SDL_hid_init cannot tell: without HIDAPI it has nothing to fail at.)
  if (SDL_hid_init() != 0) {
    std::printf("SDL_hid_init failed: %s\n", SDL_GetError());
    ++failures;
  } else {
    const Uint32 changes = SDL_hid_device_change_count();
    std::printf("HIDAPI device discovery: change count %u\n", static_cast<unsigned>(changes));
    if (changes == 0) {
      std::printf("HIDAPI is not built in\n");
      ++failures;
    }
    SDL_hid_exit();
  }

  // The list of render drivers is compiled in; it does not depend on the GPU.
  std::set<std::string> renderers;
  for (int i = 0; i < SDL_GetNumRenderDrivers(); ++i) {
    SDL_RendererInfo info{};
    if (SDL_GetRenderDriverInfo(i, &info) == 0) renderers.insert(info.name);
  }
  std::printf("render drivers:");
  for (const std::string& name : renderers) std::printf(" %s", name.c_str());
  std::printf("\n");
  for (const char* expected : {"direct3d", "direct3d11", "opengl", "software"}) {
    if (renderers.count(expected) == 0) {
      std::printf("missing render driver: %s\n", expected);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
