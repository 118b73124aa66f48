// pollmeter-500: the probe paced by a 500 ms delay after every pass.
#include "probe/probe_loop.h"

/// Milliseconds of SDL_Delay at the end of every pass.
constexpr std::uint32_t kPacingDelayMs = 500;

int main() {
  runProbe<kPacingDelayMs>();
  return 0;
}
