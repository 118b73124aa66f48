#include "sweep/presets.h"

#include <SDL.h>

#include <algorithm>
#include <iterator>
#include <vector>
#include <SDL_hints.h>

namespace {

/// A hint, the value that takes its work away, and a short name.
struct PumpHint {
  const char* shortName;
  const char* hint;  ///< the variable's name, as SDL's header spells it
  const char* value;
  const char* explanation;
};

// Each entry exists only when the headers define its hint, so the list
// follows the SDL it was built against (and may be empty, for an old one);
// platform conditions follow where SDL's source uses the hint.
const std::vector<PumpHint> kPumpHints = {
#ifdef SDL_HINT_AUTO_UPDATE_JOYSTICKS
    {"no-joystick-update", SDL_HINT_AUTO_UPDATE_JOYSTICKS, "0",
     "every pump stops updating joysticks (SDL_JoystickUpdate: device detection, HIDAPI)"},
#endif
#ifdef SDL_HINT_AUTO_UPDATE_SENSORS
    {"no-sensor-update", SDL_HINT_AUTO_UPDATE_SENSORS, "0", "every pump stops updating sensors (SDL_SensorUpdate)"},
#endif
#ifdef SDL_HINT_JOYSTICK_HIDAPI
    {"no-hidapi", SDL_HINT_JOYSTICK_HIDAPI, "0",
     "no HIDAPI joystick drivers: the joystick update scans no HID devices"},
#endif
#ifdef SDL_HINT_POLL_SENTINEL
    {"no-poll-sentinel", SDL_HINT_POLL_SENTINEL, "0",
     "SDL_PollEvent pumps without pushing and removing its sentinel event"},
#endif
#if defined(SDL_HINT_VIDEO_ALLOW_SCREENSAVER) && defined(__linux__)
    {"screensaver-allowed", SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1",
     "the X11 pump stops resetting the screen saver every 30 s (XResetScreenSaver, D-Bus)"},
#endif
#if defined(SDL_HINT_JOYSTICK_RAWINPUT) && defined(_WIN32)
    {"no-rawinput", SDL_HINT_JOYSTICK_RAWINPUT, "0", "no RAWINPUT joystick driver: no raw input devices watched"},
#endif
#if defined(SDL_HINT_JOYSTICK_WGI) && defined(_WIN32)
    {"no-wgi", SDL_HINT_JOYSTICK_WGI, "0", "no Windows.Gaming.Input joystick driver"},
#endif
#if defined(SDL_HINT_XINPUT_ENABLED) && defined(_WIN32)
    {"no-xinput", SDL_HINT_XINPUT_ENABLED, "0", "no XInput: the joystick update polls no XInput slots"},
#endif
#if defined(SDL_HINT_DIRECTINPUT_ENABLED) && defined(_WIN32)
    {"no-directinput", SDL_HINT_DIRECTINPUT_ENABLED, "0", "no DirectInput joystick devices enumerated or polled"},
#endif
#if defined(SDL_HINT_JOYSTICK_THREAD) && defined(_WIN32)
    {"joystick-thread", SDL_HINT_JOYSTICK_THREAD, "1",
     "joystick detection and raw input messages on a thread of their own, not in the pump"},
#endif
};

}  // namespace

std::vector<std::string> presetNames() { return {"pump", "drivers"}; }

std::optional<std::vector<Variant>> presetVariants(const std::string& name, const std::vector<std::string>& drivers) {
  std::vector<Variant> variants;
  if (name == "pump") {
    std::transform(kPumpHints.begin(), kPumpHints.end(), std::back_inserter(variants), [](const PumpHint& hint) {
      return Variant{hint.shortName, {{hint.hint, hint.value}},
                     std::string(hint.hint) + "=" + hint.value + ": " + hint.explanation};
    });
  } else if (name == "drivers") {
    std::transform(drivers.begin(), drivers.end(), std::back_inserter(variants), driverVariant);
  } else {
    return std::nullopt;
  }
  return variants;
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
