// The SDL the probe is built against, SDL 2 or SDL 3 (POLLMETER_SDL3 1): its
// headers, and every constant and call in which the two differ. The rest of
// the probe includes SDL only through this header and calls, under SDL's own
// names, only functions that both have with the same meaning: SDL_Init,
// SDL_GetPerformanceCounter, SDL_GetPerformanceFrequency, SDL_Delay,
// SDL_DestroyWindow, SDL_Quit, SDL_SetMainReady and the memory functions.
#pragma once

#ifndef POLLMETER_SDL3
#define POLLMETER_SDL3 0
#endif

#include <cstdint>

#if POLLMETER_SDL3
#include <SDL3/SDL.h>
// SDL_SetMainReady. SDL_MAIN_HANDLED keeps it from renaming main().
#include <SDL3/SDL_main.h>
#else
#include <SDL.h>
#endif

#if POLLMETER_SDL3

/// Every subsystem SDL 3 has. It has no SDL_INIT_EVERYTHING, and no timer
/// subsystem: its timers need no initialisation. The camera is new in SDL 3.
inline constexpr SDL_InitFlags kSdlInitFlags = SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK |
                                               SDL_INIT_HAPTIC | SDL_INIT_GAMEPAD | SDL_INIT_EVENTS |
                                               SDL_INIT_SENSOR | SDL_INIT_CAMERA;
/// The event type of a close request.
inline constexpr std::uint32_t kSdlQuitEvent = SDL_EVENT_QUIT;
// SDL 3's event union is 128 bytes; only its leading type is read.
static_assert(sizeof(SDL_Event) == 128);

/// Milliseconds since SDL_Init.
[[gnu::always_inline]] inline std::uint64_t readSdlTicks() { return SDL_GetTicks(); }

/// Takes the next event out of SDL's queue into `event`; true when there was one.
[[gnu::always_inline]] inline bool pollSdlEvent(SDL_Event* event) { return SDL_PollEvent(event); }

/// Creates the untitled window of `width` x `height`, centred on the primary
/// display and shown. The result is not examined; it may be null.
inline SDL_Window* createSdlWindow(int width, int height) {
  // SDL_CreateWindow takes no position: it centres a window whose position is
  // left undefined, but then leaves an X11 window manager free to put it
  // elsewhere (no USPosition hint). The properties ask for the centre itself.
  // No title property: the window has no title. No flags: SDL 3 shows every
  // window that is not created hidden.
  const SDL_PropertiesID properties = SDL_CreateProperties();
  SDL_SetNumberProperty(properties, SDL_PROP_WINDOW_CREATE_X_NUMBER, SDL_WINDOWPOS_CENTERED);
  SDL_SetNumberProperty(properties, SDL_PROP_WINDOW_CREATE_Y_NUMBER, SDL_WINDOWPOS_CENTERED);
  SDL_SetNumberProperty(properties, SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, width);
  SDL_SetNumberProperty(properties, SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, height);
  SDL_Window* window = SDL_CreateWindowWithProperties(properties);
  SDL_DestroyProperties(properties);
  return window;
}

#else

/// Every subsystem: timer, audio, video, joystick, haptic, game controller,
/// events and sensor.
inline constexpr std::uint32_t kSdlInitFlags = SDL_INIT_EVERYTHING;
/// The event type of a close request.
inline constexpr std::uint32_t kSdlQuitEvent = SDL_QUIT;
// SDL 2's event union is 56 bytes; only its leading type is read.
static_assert(sizeof(SDL_Event) == 56);

/// Milliseconds since SDL_Init.
[[gnu::always_inline]] inline std::uint64_t readSdlTicks() { return SDL_GetTicks64(); }

/// Takes the next event out of SDL's queue into `event`; true when there was
/// one, that is when SDL_PollEvent returned exactly 1.
[[gnu::always_inline]] inline bool pollSdlEvent(SDL_Event* event) { return SDL_PollEvent(event) == 1; }

/// Creates the untitled window of `width` x `height`, centred on the screen
/// and shown. The result is not examined; it may be null.
inline SDL_Window* createSdlWindow(int width, int height) {
  return SDL_CreateWindow(nullptr, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height,
                          SDL_WINDOW_SHOWN);
}

#endif
