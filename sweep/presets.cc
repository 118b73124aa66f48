#include "sweep/presets.h"

#include <SDL.h>

#include <algorithm>
#include <iterator>
#include <vector>

std::vector<std::string> presetNames() { return {"pump", "drivers"}; }

std::optional<Preset> presetVariants(const std::string& name, const SdlTarget& target,
                                         const std::vector<std::string>& drivers) {
  if (name == "pump") return pumpPreset(pumpHints(), target);
  if (name != "drivers") return std::nullopt;
  Preset preset;
  std::transform(drivers.begin(), drivers.end(), std::back_inserter(preset.variants), driverVariant);
  return preset;
}

std::vector<std::string> sdlVideoDrivers() {
  std::vector<std::string> drivers;
  const int count = SDL_GetNumVideoDrivers();
  for (int index = 0; index < count; ++index) {
    const char* driver = SDL_GetVideoDriver(index);
    // Compiled in is not enough: a driver whose server is not here (Wayland
    // without a compositor, KMSDRM on a desktop) would only fail its runs.
    if (driver == nullptr || SDL_VideoInit(driver) != 0) continue;
    drivers.emplace_back(driver);
    SDL_VideoQuit();
  }
  return drivers;
}

SdlVersion builtSdlVersion() { return {SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL}; }
