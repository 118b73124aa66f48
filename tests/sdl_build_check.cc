// Checks that SDL2.dll, the library the Windows programs ship with, is SDL's
// full build for Windows and not one configured without parts of what its
// event pump polls: HIDAPI (and with it the HIDAPI joystick drivers) works,
// and the renderers that SDL's default configuration builds are there.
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

  // A build without HIDAPI answers -1 ("HIDAPI disabled") whatever the machine.
  if (SDL_hid_init() == 0) {
    std::printf("SDL_hid_init: 0\n");
    SDL_hid_exit();
  } else {
    std::printf("SDL_hid_init failed: %s\n", SDL_GetError());
    ++failures;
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
