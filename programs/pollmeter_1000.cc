// pollmeter-1000: the probe paced by a 1000 ms delay after every pass.
#include "probe/probe_loop.h"

/// Milliseconds of SDL_Delay at the end of every pass.
constexpr std::uint32_t kPacingDelayMs = 1000;

int main() {
  runProbe<kPacingDelayMs>();
  return 0;
}
