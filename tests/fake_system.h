// A scripted fake of the SDL functions the probe calls and of its standard
// output system call, linked in their place. It serves the values a test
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
};

extern Script script;
/// Calls received, space-separated: "Init(62001) CreateWindow(...) Ticks ...".
extern std::string calls;
/// The bytes of each write call, one entry per call.
extern std::vector<std::string> written;

/// Everything written, joined.
std::string output();
/// Clears the script and the records, and puts the probe's state back to its
/// start values.
void reset();

}  // namespace fake
