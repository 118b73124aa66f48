// pollmeter: the free-running probe, passes back to back without pause.

// The programs start at the C runtime's own main(), not through SDL2main:
// they are console programs that take no arguments, so SDL's entry wrapper
// (WinMain, argument conversion) would add nothing but a library to link.
#define SDL_MAIN_HANDLED
#include <SDL_main.h>

#include "probe/probe_loop.h"

int main() {
  SDL_SetMainReady();
  runProbe();
  return 0;
}
