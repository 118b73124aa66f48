#include "probe/probe_loop.h"

#include <cstring>

#include "probe/guards.h"
#include "probe/heap_use.h"
#include "probe/report_line.h"
#include "probe/sdl.h"
#include "probe/standard_output.h"

namespace {

/// The period index of the tick counter's present reading.
std::int64_t readPeriod() { return toSigned64(readSdlTicks() / kPeriodLengthMs); }

}  // namespace

void startProbe() {
  prepareStandardOutput();
  std::memset(&probeState.event, 0, sizeof probeState.event);
  countSdlHeapUse();
  // The programs start at the C runtime's own main(), not through SDL's entry
  // wrapper (SDL_MAIN_HANDLED, set for every user of the probe): they are
  // console programs that take no arguments, so the wrapper (WinMain,
  // argument conversion; SDL2main in SDL 2, code of SDL_main.h in SDL 3)
  // would add nothing. SDL is told so before it starts.
  SDL_SetMainReady();
  // Neither result is examined: the loop runs whatever they returned, and only
  // a drained quit event ends it.
  SDL_Init(kSdlInitFlags);
  probeState.window = createSdlWindow(kWindowWidth, kWindowHeight);
  probeState.counterFrequency = toSigned64(SDL_GetPerformanceFrequency());
  probeState.reportedPeriod = readPeriod();
}

void runPass() {
  // The timed stretch: nothing but the drain between the two counter readings.
  probeState.drainStart = toSigned64(SDL_GetPerformanceCounter());
  while (pollSdlEvent(&probeState.event)) {
    probeState.eventCount = narrowToInt32(guardedAdd64(probeState.eventCount, 1));
    if (probeState.event.type == kSdlQuitEvent) probeState.quitRequested = true;
  }
  probeState.drainStop = toSigned64(SDL_GetPerformanceCounter());

  probeState.drainTicks = guardedSub64(probeState.drainStop, probeState.drainStart);
  probeState.currentPeriod = readPeriod();
  if (probeState.currentPeriod != probeState.reportedPeriod) {
    writeReportLine();
    probeState.reportedPeriod = probeState.currentPeriod;
    probeState.eventCount = 0;
  }
}

void stopProbe() {
  SDL_DestroyWindow(probeState.window);
  SDL_Quit();
  writeHeapSummary();
}
