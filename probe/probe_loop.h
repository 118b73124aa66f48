// The probe loop: start-up, the passes, shut-down.
#pragma once

#include "probe/probe_state.h"
#include "probe/sdl.h"

#include <cstdint>

/// Start-up: output readied, SDL's heap use counted, SDL, the window, the
/// counter frequency and the start period.
void startProbe();
/// One pass without its pacing step: drain, measure, and report on a new period.
void runPass();
/// Shut-down after the last pass: the window is destroyed, SDL shut down and
/// the heap-use summary written.
void stopProbe();

/// The free-running probe: passes back to back with no pause, until a pass
/// has drained a quit event (SDL_QUIT; SDL_EVENT_QUIT in SDL 3).
inline void runProbe() {
  startProbe();
  do {
    runPass();
  } while (!probeState.quitRequested);
  stopProbe();
}

/// The paced probe: as above, with SDL_Delay(kPacingDelayMs) after every
/// pass, after its report and before the quit check. Milliseconds.
template <std::uint32_t kPacingDelayMs>
void runProbe() {
  static_assert(kPacingDelayMs > 0, "a program without a delay is the free-running runProbe()");
  startProbe();
  do {
    runPass();
    SDL_Delay(kPacingDelayMs);
  } while (!probeState.quitRequested);
  stopProbe();
}
