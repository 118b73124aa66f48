// A scripted fake of the SDL functions the probe calls and of its standard
// output system calls, linked in their place. It serves the values a test
// scripts, in order, and records every call it receives.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace fake {

/// One SDL_PollEvent answer: return `result`, filling the event with `type`
/// when `result` is 1.
struct Poll {
  int result;
  Uint32 type;
};
inline Poll event(Uint32 type) { return {1, type}; }
inline constexpr Poll kEmpty{0, 0};
inline Poll returns(int result) { return {result, SDL_FIRSTEVENT}; }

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
