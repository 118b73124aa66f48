// The probe's one record of state.
#pragma once

#include <cstdint>

#include "probe/sdl.h"

/// Divisor that turns SDL's tick milliseconds (readSdlTicks) into a period index.
inline constexpr std::uint64_t kPeriodLengthMs = 250;
inline constexpr int kWindowWidth = 800;
inline constexpr int kWindowHeight = 600;

struct ProbeState {
  SDL_Window* window = nullptr;  ///< never examined; may be null
  SDL_Event event{};             ///< filled by SDL_PollEvent; only `type` is read
  bool quitRequested = false;    ///< set once a quit event is drained; never cleared
  std::int64_t counterFrequency = 0;  ///< counter ticks per second
  std::int64_t drainStart = 0;        ///< counter reading just before this pass's drain
  std::int64_t drainStop = 0;         ///< counter reading just after this pass's drain
  std::int64_t drainTicks = 0;        ///< drainStop - drainStart, in counter ticks
  float drainMilliseconds = 0;        ///< the reported drain in ms; set by writeReportLine
  std::int32_t eventCount = 0;        ///< events drained since the last report or start-up
  std::int64_t reportedPeriod = 0;    ///< period index at start-up, then of the last report
  std::int64_t currentPeriod = 0;     ///< period index read after this pass's drain
};

/// The state of the whole run, in static storage; start values as above.
extern ProbeState probeState;

