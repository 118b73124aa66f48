#include "tests/fake_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

#include "probe/guards.h"
#include "probe/probe_state.h"
#include "probe/standard_output.h"

namespace fake {

Script script;
std::string calls;
std::vector<std::string> written;
int silentWrites = 0;
MemoryFunctions sdlMemory;

namespace {

/// SDL 3: the number properties set for the window about to be created.
std::map<std::string, Sint64> windowProperties;

}  // namespace

std::string output() {
  std::string all;
  for (const std::string& piece : written) all += piece;
  return all;
}

void reset() {
  script = Script{};
  calls.clear();
  written.clear();
  silentWrites = 0;
  probeState = ProbeState{};
  outputStatus = 0;
}

namespace {

void record(const std::string& call) {
  if (script.silent) return;
  if (!calls.empty()) calls += ' ';
  calls += call;
}

/// The next scripted reading; a script that runs dry fails the test and reads 0.
Uint64 next(std::deque<Uint64>& readings, const char* what) {
  if (readings.empty()) {
    ADD_FAILURE() << "the script has no more " << what << " readings";
    return 0;
  }
  const Uint64 reading = readings.front();
  readings.pop_front();
  return reading;
}

/// How both SDLs' window creation is recorded: SDL 2's arguments in order.
std::string createWindowRecord(const char* title, const std::string& x, const std::string& y,
                               const std::string& w, const std::string& h, const std::string& flags) {
  return "CreateWindow(" + std::string(title ? title : "null") + "," + x + "," + y + "," + w + "," +
         h + "," + flags + ")";
}

/// Any non-null handle: the probe only hands it back to SDL_DestroyWindow.
SDL_Window* fakeWindow() { return reinterpret_cast<SDL_Window*>(&script); }

}  // namespace

}  // namespace fake

using fake::createWindowRecord;
using fake::fakeWindow;
using fake::record;

// Parameters keep the names of SDL's declarations.
extern "C" {

namespace {

// SDL's own memory functions are the C library's.
void* SDLCALL originalMalloc(size_t size) { return std::malloc(size); }
void* SDLCALL originalCalloc(size_t count, size_t size) { return std::calloc(count, size); }
void* SDLCALL originalRealloc(void* block, size_t size) { return std::realloc(block, size); }
void SDLCALL originalFree(void* block) { std::free(block); }

}  // namespace

void SDL_GetOriginalMemoryFunctions(SDL_malloc_func* malloc_func, SDL_calloc_func* calloc_func,
                                    SDL_realloc_func* realloc_func, SDL_free_func* free_func) {
  *malloc_func = originalMalloc;
  *calloc_func = originalCalloc;
  *realloc_func = originalRealloc;
  *free_func = originalFree;
}

void SDL_GetMemoryFunctions(SDL_malloc_func* malloc_func, SDL_calloc_func* calloc_func,
                            SDL_realloc_func* realloc_func, SDL_free_func* free_func) {
  if (fake::sdlMemory.malloc == nullptr) {
    SDL_GetOriginalMemoryFunctions(malloc_func, calloc_func, realloc_func, free_func);
    return;
  }
  *malloc_func = fake::sdlMemory.malloc;
  *calloc_func = fake::sdlMemory.calloc;
  *realloc_func = fake::sdlMemory.realloc;
  *free_func = fake::sdlMemory.free;
}

// Not recorded: it only tells SDL that main() is the program's own entry.
void SDL_SetMainReady(void) {}

#if POLLMETER_SDL3

bool SDL_SetMemoryFunctions(SDL_malloc_func malloc_func, SDL_calloc_func calloc_func,
                            SDL_realloc_func realloc_func, SDL_free_func free_func) {
  record("SetMemoryFunctions");
  fake::sdlMemory = {malloc_func, calloc_func, realloc_func, free_func};
  return true;
}

bool SDL_Init(SDL_InitFlags flags) {
  record("Init(" + std::to_string(flags) + ")");
  return true;
}

// One set of properties at a time, the window's; not recorded themselves.
// There is no string property: a title would fail to link.
SDL_PropertiesID SDL_CreateProperties(void) {
  fake::windowProperties.clear();
  return 1;
}

bool SDL_SetNumberProperty(SDL_PropertiesID, const char* name, Sint64 value) {
  fake::windowProperties[name] = value;
  return true;
}

void SDL_DestroyProperties(SDL_PropertiesID) {}

// Recorded as SDL 2's SDL_CreateWindow would be: a position or size not set
// is "-", flags not set are 0, as SDL takes them.
SDL_Window* SDL_CreateWindowWithProperties(SDL_PropertiesID) {
  const auto number = [](const char* name, const char* unset) {
    const auto found = fake::windowProperties.find(name);
    return found == fake::windowProperties.end() ? std::string(unset) : std::to_string(found->second);
  };
  record(createWindowRecord(nullptr, number(SDL_PROP_WINDOW_CREATE_X_NUMBER, "-"),
                            number(SDL_PROP_WINDOW_CREATE_Y_NUMBER, "-"),
                            number(SDL_PROP_WINDOW_CREATE_WIDTH_NUMBER, "-"),
                            number(SDL_PROP_WINDOW_CREATE_HEIGHT_NUMBER, "-"),
                            number(SDL_PROP_WINDOW_CREATE_FLAGS_NUMBER, "0")));
  return fakeWindow();
}

#else

int SDL_SetMemoryFunctions(SDL_malloc_func malloc_func, SDL_calloc_func calloc_func,
                           SDL_realloc_func realloc_func, SDL_free_func free_func) {
  record("SetMemoryFunctions");
  fake::sdlMemory = {malloc_func, calloc_func, realloc_func, free_func};
  return 0;
}

int SDL_Init(Uint32 flags) {
  record("Init(" + std::to_string(flags) + ")");
  return 0;
}

SDL_Window* SDL_CreateWindow(const char* title, int x, int y, int w, int h, Uint32 flags) {
  record(createWindowRecord(title, std::to_string(x), std::to_string(y), std::to_string(w),
                            std::to_string(h), std::to_string(flags)));
  return fakeWindow();
}

#endif

Uint64 SDL_GetPerformanceFrequency(void) {
  record("Frequency");
  return fake::script.frequency;
}

Uint64 SDL_GetPerformanceCounter(void) {
  record("Counter");
  return fake::next(fake::script.counters, "counter");
}

#if POLLMETER_SDL3
Uint64 SDL_GetTicks(void) {
#else
Uint64 SDL_GetTicks64(void) {
#endif
  record("Ticks");
  return fake::next(fake::script.ticks, "tick");
}

#if POLLMETER_SDL3
bool SDL_PollEvent(SDL_Event* event) {
#else
int SDL_PollEvent(SDL_Event* event) {
#endif
  // A script that runs dry serves one quit event and then an empty queue, so
  // that a faulty loop still ends.
  static bool servedQuit = false;
  fake::Poll poll = fake::kEmpty;
  if (!fake::script.polls.empty()) {
    poll = fake::script.polls.front();
    fake::script.polls.pop_front();
    servedQuit = false;
  } else if (!servedQuit) {
    ADD_FAILURE() << "the script has no more poll answers";
    poll = fake::event(kSdlQuitEvent);
    servedQuit = true;
  }
  if (!fake::script.silent) record("Poll=" + std::to_string(poll.result));
  if (poll.result == 1) {
    std::memset(event, 0, sizeof *event);
    event->type = poll.type;
  }
#if POLLMETER_SDL3
  return poll.result == 1;
#else
  return poll.result;
#endif
}

void SDL_Delay(Uint32 ms) { record("Delay(" + std::to_string(ms) + ")"); }

// cppcheck-suppress constParameter ; the signature is SDL's
void SDL_DestroyWindow(SDL_Window* window) {
  record(window == fakeWindow() ? "DestroyWindow" : "DestroyWindow(?)");
}

void SDL_Quit(void) { record("Quit"); }

}  // extern "C"

long writeStandardOutput(const char* bytes, std::size_t count) {
  if (fake::script.silent) {
    ++fake::silentWrites;
    return static_cast<long>(count);
  }
  record("write");
  std::size_t accept = count;
  if (!fake::script.writes.empty()) {
    const fake::Write answer = fake::script.writes.front();
    fake::script.writes.pop_front();
    if (answer.error != 0) {
      errno = answer.error;
      return -1;
    }
    accept = std::min(accept, answer.accept);
  }
  fake::written.emplace_back(bytes, accept);
  return static_cast<long>(accept);
}

bool waitForStandardOutput() {
  record("wait");
  if (fake::script.waits.empty()) return true;
  const bool ready = fake::script.waits.front();
  fake::script.waits.pop_front();
  if (!ready) errno = EINVAL;
  return ready;
}

void prepareStandardOutput() { record("PrepareOutput"); }

// Not scripted: the death tests read the real report on the real standard error.
void writeStandardError(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}
