#include "probe/probe_loop.h"

#include <SDL.h>

#include <cstring>

#include "probe/guards.h"
#include "probe/heap_use.h"
#include "probe/report_line.h"
#include "probe/standard_output.h"

namespace {

/// The period index of the tick counter's present reading.
std::int64_t readPeriod() { return toSigned64(SDL_GetTicks64() / kPeriodLengthMs); }

}  // namespace

void startProbe() {
  prepareStandardOutput();
  std::memset(&probeState.event, 0, sizeof probeState.event);
  countSdlHeapUse();
  // The programs start at the C runtime's own main(), not through SDL2main
  // (SDL_MAIN_HANDLED, set for every user of the probe): they are console
  // programs that take no arguments, so SDL's entry wrapper (WinMain,
  // argument conversion) would add nothing but a library to link. SDL is told
  // so before it starts.
  SDL_SetMainReady();
  // Neither result is examined: the loop runs whatever they returned, and only
  // a drained SDL_QUIT ends it.
  SDL_Init(SDL_INIT_EVERYTHING);
  probeState.window = SDL_CreateWindow(nullptr, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                       kWindowWidth, kWindowHeight, SDL_WINDOW_SHOWN);
  probeState.counterFrequency = toSigned64(SDL_GetPerformanceFrequency());
  probeState.reportedPeriod = readPeriod();
}

void runPass() {
  // The timed stretch: nothing but the drain between the two counter readings.
  probeState.drainStart = toSigned64(SDL_GetPerformanceCounter());
  while (SDL_PollEvent(&probeState.event) == 1) {
    probeState.eventCount = narrowToInt32(guardedAdd64(probeState.eventCount, 1));
    if (probeState.event.type == SDL_QUIT) probeState.quitRequested = true;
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
