// pollmeter-baseline: the floor under the probe. It makes the probe's SDL
// start-up and window, and takes the same two counter readings around the same
// SDL_PollEvent drain, with nothing else in the timed stretch: no guards and no
// state record. Outside that stretch it writes each new 250 ms period in the
// report-line format, with one write(2) per line. SDL_QUIT (the window closed,
// SIGINT or SIGTERM) ends it with status 0; a failed write ends it with 1.
//
// Built free-running, and paced (kPacingDelayMs > 0) for the comparisons with
// pollmeter-1000; the spinning paced build (POLLMETER_BASELINE_SPIN) waits out
// its delay on the core instead of sleeping, to tell what the sleep itself
// does to the next drain.
#include <SDL.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef POLLMETER_BASELINE_DELAY_MS
#define POLLMETER_BASELINE_DELAY_MS 0
#endif
#ifndef POLLMETER_BASELINE_SPIN
#define POLLMETER_BASELINE_SPIN 0
#endif

namespace {

/// Milliseconds of SDL_Delay after every pass; 0 for none at all.
constexpr std::uint32_t kPacingDelayMs = POLLMETER_BASELINE_DELAY_MS;
/// Whether the delay spins on SDL's tick counter instead of calling SDL_Delay.
constexpr bool kSpinning = POLLMETER_BASELINE_SPIN;
/// Milliseconds per report period, as in the probe.
constexpr std::uint64_t kPeriodLengthMs = 250;

SDL_Event event;
bool quitRequested = false;
int eventCount = 0;
std::uint64_t counterFrequency = 0;  ///< counter ticks per second
std::uint64_t reportedPeriod = 0;    ///< period index of the last line, or of start-up
char line[128];

// Out of line, like the probe's writeReportLine, so that a profiler can tell
// the report's instructions from the pass's.
[[gnu::noinline]] void writeLine(std::uint64_t drainTicks) {
  const double milliseconds =
      static_cast<double>(drainTicks) * 1000.0 / static_cast<double>(counterFrequency);
  const int length = std::snprintf(line, sizeof line, "time: %.3fms | sample: %5llu | events:%3d\n",
                                   milliseconds, static_cast<unsigned long long>(drainTicks),
                                   eventCount);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof line ||
      ::write(STDOUT_FILENO, line, static_cast<std::size_t>(length)) != length)
    std::_Exit(1);
}

// Out of line, like the probe's runPass, so that a profiler can count the
// passes of both on equal terms.
[[gnu::noinline]] void runBarePass() {
  const std::uint64_t drainStart = SDL_GetPerformanceCounter();
  while (SDL_PollEvent(&event) == 1) {
    ++eventCount;
    if (event.type == SDL_QUIT) quitRequested = true;
  }
  const std::uint64_t drainStop = SDL_GetPerformanceCounter();

  const std::uint64_t currentPeriod = SDL_GetTicks64() / kPeriodLengthMs;
  if (currentPeriod != reportedPeriod) {
    writeLine(drainStop - drainStart);
    reportedPeriod = currentPeriod;
    eventCount = 0;
  }
}

}  // namespace

int main() {
  SDL_Init(SDL_INIT_EVERYTHING);
  SDL_Window* window = SDL_CreateWindow(nullptr, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        800, 600, SDL_WINDOW_SHOWN);
  counterFrequency = SDL_GetPerformanceFrequency();
  reportedPeriod = SDL_GetTicks64() / kPeriodLengthMs;
  do {
    runBarePass();
    if constexpr (kPacingDelayMs > 0 && kSpinning) {
      // No system call and no sleep: the core stays busy, as in the free-running loop.
      // cppcheck-suppress knownConditionTrueFalse ; it reads the delay of the free-running build, 0, for which this is discarded
      for (const std::uint64_t end = SDL_GetTicks64() + kPacingDelayMs; SDL_GetTicks64() < end;) {
      }
    } else if constexpr (kPacingDelayMs > 0) {
      SDL_Delay(kPacingDelayMs);
    }
  } while (!quitRequested);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
