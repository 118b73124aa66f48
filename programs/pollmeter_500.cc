// pollmeter-500: the probe paced by a 500 ms delay after every pass.

// The programs start at the C runtime's own main(), not through SDL2main:
// they are console programs that take no arguments, so SDL's entry wrapper
// (WinMain, argument conversion) would add nothing but a library to link.
#define SDL_MAIN_HANDLED
#include <SDL_main.h>

#include "probe/probe_loop.h"

/// Milliseconds of SDL_Delay at the end of every pass.
constexpr std::uint32_t kPacingDelayMs = 500;

int main() {
  SDL_SetMainReady();
  runProbe<kPacingDelayMs>();
  return 0;
}
