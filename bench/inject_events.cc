// pollmeter-inject [PID]: puts synthetic input into a window on the X server
// of $DISPLAY, on demand, through pollmeter-sweep's own injector
// (sweep/inject.h), so that the benchmarks and the sweep inject alike: the
// same motions, keys 3 ms apart by turns, clicks and wheel steps.
//
// The window is that of process PID, or without PID the top-level window at
// the screen's middle (a program under Wine, whose window names the Wine
// process). Each line read from standard input holds a count K, or a kind
// and a count, "KIND K" (KIND as pollmeter-sweep's --inject spells it:
// motions, keys, buttons, wheel; a bare K is motions). Before the first, the
// injector waits up to 10 s for the window to show and puts the pointer at
// its middle. Once the server has processed all K (XSync), it writes
// "injected K" to standard output. End of input ends it with status 0; no
// window, an X server without XTest, or a malformed line, with status 2.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sweep/inject.h"

namespace {

/// One line of input: its kind and count; nullopt when it is not "K" or "KIND K".
std::optional<std::pair<InjectKind, long>> parseRequest(const std::string& text) {
  const std::size_t space = text.find(' ');
  InjectKind kind = InjectKind::kMotions;
  if (space != std::string::npos) {
    // The sweep's own parser of KIND:RATE, a rate of 1 standing for any.
    std::string error;
    const std::optional<Injection> injection = parseInjection(text.substr(0, space) + ":1", error);
    if (!injection) return std::nullopt;
    kind = injection->kind;
  }
  const std::string number = space == std::string::npos ? text : text.substr(space + 1);
  char* end = nullptr;
  const long count = std::strtol(number.c_str(), &end, 10);
  if (end == number.c_str() || count < 0 || *end != '\0') return std::nullopt;
  return std::make_pair(kind, count);
}

/// The _NET_WM_PID of the top-level window at the screen's middle; 0 while
/// there is none.
long pidAtMiddle(Display* display) {
  const Window root = DefaultRootWindow(display);
  const int screen = DefaultScreen(display);
  Window child = 0;
  int x = 0;
  int y = 0;
  if (XTranslateCoordinates(display, root, root, DisplayWidth(display, screen) / 2,
                            DisplayHeight(display, screen) / 2, &x, &y, &child) == 0 ||
      child == 0)
    return 0;
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  unsigned long left = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, child, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &items, &left, &data) == Success &&
      data != nullptr && format == 32 && items == 1)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

/// Aims at the window of `pid` (0: the one at the screen's middle), waiting
/// up to 10 s for it to show.
bool aimWhenShown(InputInjector& injector, long pid) {
  const std::unique_ptr<Display, int (*)(Display*)> display(pid == 0 ? XOpenDisplay(nullptr) : nullptr,
                                                            XCloseDisplay);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const long target = pid != 0 ? pid : (display ? pidAtMiddle(display.get()) : 0);
    if (target != 0 && injector.aim(target)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    (void)std::fputs("usage: pollmeter-inject [PID]\n", stderr);
    return 2;
  }
  const long pid = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  std::string error;
  const std::unique_ptr<InputInjector> injector = openInputInjector(error);
  if (injector == nullptr) {
    (void)std::fprintf(stderr, "pollmeter-inject: %s\n", error.c_str());
    return 2;
  }
  bool aimed = false;
  std::array<char, 64> text{};
  while (std::fgets(text.data(), static_cast<int>(text.size()), stdin) != nullptr) {
    std::string line(text.data());
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::optional<std::pair<InjectKind, long>> request = parseRequest(line);
    if (!request) {
      (void)std::fprintf(stderr, "pollmeter-inject: not K or KIND K: %s\n", line.c_str());
      return 2;
    }
    if (!aimed && !(aimed = aimWhenShown(*injector, pid))) {
      (void)std::fputs("pollmeter-inject: no window showed within 10 s\n", stderr);
      return 2;
    }
    injector->inject(request->first, static_cast<std::uint64_t>(request->second));
    injector->sync();
    // The driver waits for this reply; without it the run must not go on.
    if (std::printf("injected %ld\n", request->second) < 0 || std::fflush(stdout) != 0) return 2;
  }
  return 0;
}
