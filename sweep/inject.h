// Synthetic input into the probe's window (X11, through XTest), so that a
// sweep also measures the drain of a queue that holds events: pointer
// motions, key presses, button clicks and wheel steps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/sdl_target.h"

/// What one injection is.
enum class InjectKind {
  kMotions,  ///< the pointer moved one pixel, to and fro beside the window's middle
  kKeys,     ///< a letter key pressed and released: "a" and "b" by turns, 3 ms apart at least
  kButtons,  ///< the left button pressed and released
  kWheel,    ///< one step of the wheel, away from the user (button 4 pressed and released)
};

/// "motions", "keys", "buttons" or "wheel".
const char* injectKindName(InjectKind kind);

/// One kind of input at a rate.
struct Injection {
  InjectKind kind = InjectKind::kMotions;
  double perSecond = 0;  ///< (0, 1e6]

  bool operator==(const Injection&) const = default;
};

/// The most keys a second: each press waits 3 ms in the server, so that SDL
/// does not take it for auto-repeat.
inline constexpr double kMostKeysPerSecond = 300;

/// "KIND:RATE", KIND as injectKindName spells it; nullopt with `error` set
/// when it is not one, or asks for more than kMostKeysPerSecond keys.
std::optional<Injection> parseInjection(std::string_view text, std::string& error);

/// The SDL events that one injection of `kind` gives the probe's window, on
/// the SDL that `api` names, with text input as that SDL starts it: SDL 2
/// (and sdl2-compat, which keeps SDL 2's behaviour) turns each key into a
/// key-down, a text-input and a key-up; SDL 3 starts no text input.
unsigned eventsPerInjection(InjectKind kind, SdlApi api);

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  /// Puts the pointer at the middle of the window of process `pid`, where
  /// keys, buttons and the wheel then go; false while the process shows no
  /// window yet. Gives the window one motion, and the pointer's entry.
  virtual bool aim(long pid) = 0;
  /// Makes `count` injections of `kind` into the window aimed at last;
  /// returns how many it made (0 before a window was aimed at).
  virtual std::uint64_t inject(InjectKind kind, std::uint64_t count) = 0;
  /// Returns once the display server has processed every injection made.
  virtual void sync() = 0;
};

/// Injections on the X display `display` (empty: $DISPLAY's); null with
/// `error` set when there is no display, no XTest extension, or this
/// program was built without XTest.
std::unique_ptr<InputInjector> openInputInjector(std::string& error, const std::string& display = "");
