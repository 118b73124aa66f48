// A known slowdown for the calibration of the sweep's verdicts: preloaded
// into a probe (LD_PRELOAD), it stands in for SDL_PollEvent and spins on the
// core for POLLMETER_SPIN_NS nanoseconds before each call goes on to SDL's.
// The free-running probe's empty drain is one SDL_PollEvent call, so the
// spin adds a fixed time to every drain it times. Unset, empty or 0: no spin,
// and the wrapper costs one call through a pointer.
#include <SDL.h>
#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using PollEvent = int (*)(SDL_Event*);

std::int64_t now() {
  timespec stamp{};
  clock_gettime(CLOCK_MONOTONIC, &stamp);
  return static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
}

/// Nanoseconds to spin per call, >= 0.
std::int64_t spinNanoseconds() {
  const char* text = std::getenv("POLLMETER_SPIN_NS");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < 0) {
    (void)std::fprintf(stderr, "spin_poll: POLLMETER_SPIN_NS=%s is not a count of nanoseconds\n", text);
    std::_Exit(2);
  }
  return value;
}

PollEvent nextPollEvent() {
  // Not found means the wrapper was preloaded into a program without SDL.
  auto* next = reinterpret_cast<PollEvent>(dlsym(RTLD_NEXT, "SDL_PollEvent"));
  if (next == nullptr) {
    (void)std::fprintf(stderr, "spin_poll: no SDL_PollEvent after this library\n");
    std::_Exit(2);
  }
  return next;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] int SDL_PollEvent(SDL_Event* event) {
  // Looked up on the first call, outside any drain that matters: the probe's
  // first lines are start-up's.
  static const std::int64_t spin = spinNanoseconds();
  static const PollEvent next = nextPollEvent();
  if (spin > 0) {
    const std::int64_t until = now() + spin;
    while (now() < until) {
    }
  }
  return next(event);
}
