// A scripted fake of the SDL functions the probe calls and of its standard
// output system calls, linked in their place. It serves the values a test
// scripts, in order, and records every call it receives. It fakes the SDL
// that probe/sdl.h includes, SDL 2 or SDL 3, and records both in one form.
#pragma once

#include "probe/sdl.h"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fake {

// Event types for scripts, in the names of the SDL in use.
#if POLLMETER_SDL3
inline constexpr Uint32 kKeyDown = SDL_EVENT_KEY_DOWN;
inline constexpr Uint32 kKeyUp = SDL_EVENT_KEY_UP;
inline constexpr Uint32 kMouseMotion = SDL_EVENT_MOUSE_MOTION;
#else
inline constexpr Uint32 kKeyDown = SDL_KEYDOWN;
inline constexpr Uint32 kKeyUp = SDL_KEYUP;
inline constexpr Uint32 kMouseMotion = SDL_MOUSEMOTION;
#endif

/// One SDL_PollEvent answer: return `result` (SDL 3: true for 1, false for
/// 0), filling the event with `type` when `result` is 1.
struct Poll {
  int result;
  Uint32 type;
};
inline Poll event(Uint32 type) { return {1, type}; }
inline constexpr Poll kEmpty{0, 0};
/// An answer other than 0 or 1, which only SDL 2's int can give.
inline Poll returns(int result) { return {result, 0}; }

/// One writeStandardOutput answer: take at most `accept` bytes, or fail with
/// `error` when it is not 0.
struct Write {
  std::size_t accept;
  int error;
};

struct Script {
  Uint64 frequency = 1'000'000'000;
  std::deque<Uint64> counters;  ///< SDL_GetPerformanceCounter readings
  std::deque<Uint64> ticks;     ///< SDL_GetTicks64 readings
  std::deque<Poll> polls;       ///< SDL_PollEvent answers
  std::deque<Write> writes;     ///< write answers; when empty, every byte is taken
  std::deque<bool> waits;       ///< waitForStandardOutput answers; when empty, true
  /// No call records and no copies of written bytes, so that the fake itself
  /// allocates nothing while the probe runs; writes are only counted.
  bool silent = false;
};

/// The memory functions SDL was last given through SDL_SetMemoryFunctions.
struct MemoryFunctions {
  SDL_malloc_func malloc = nullptr;
  SDL_calloc_func calloc = nullptr;
  SDL_realloc_func realloc = nullptr;
  SDL_free_func free = nullptr;
};

extern Script script;
/// Calls received, space-separated: "Init(62001) CreateWindow(...) Ticks ...".
extern std::string calls;
/// The bytes of each write call, one entry per call.
extern std::vector<std::string> written;
/// Write calls received while the script was silent.
extern int silentWrites;
extern MemoryFunctions sdlMemory;

/// Everything written, joined.
std::string output();
/// Clears the script and the records, and puts the probe's state back to its
/// start values.
void reset();

}  // namespace fake
