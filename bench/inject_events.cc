// pollmeter-inject: puts synthetic pointer motions into the X server of
// $DISPLAY through the XTest extension, on demand.
//
// Each line read from standard input holds a count K; the injector moves the
// pointer K times, alternating between two points one pixel apart next to the
// middle of the screen (inside the centred 800 x 600 window of the programs,
// and not where the pointer starts), so that every move changes the position
// and the server reports each as one MotionNotify. Once the server has processed all K (XSync), it writes
// "injected K" to standard output. End of input ends it with status 0; an X
// server without XTest, or a malformed line, with status 2.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    (void)std::fputs("pollmeter-inject: cannot open display\n", stderr);
    return 2;
  }
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
    (void)std::fputs("pollmeter-inject: the X server has no XTest extension\n", stderr);
    return 2;
  }
  const int screen = DefaultScreen(display);
  const int centreX = DisplayWidth(display, screen) / 2;
  const int centreY = DisplayHeight(display, screen) / 2;
  bool atFirstPoint = false;

  char text[64];
  while (std::fgets(text, sizeof text, stdin) != nullptr) {
    char* end = nullptr;
    const long count = std::strtol(text, &end, 10);
    if (end == text || count < 0 || (*end != '\n' && *end != '\0')) {
      (void)std::fprintf(stderr, "pollmeter-inject: not a count: %s\n", text);
      return 2;
    }
    for (long i = 0; i < count; ++i) {
      atFirstPoint = !atFirstPoint;
      const int offset = atFirstPoint ? 1 : 2;
      XTestFakeMotionEvent(display, screen, centreX + offset, centreY + offset, CurrentTime);
    }
    XSync(display, False);
    // The driver waits for this reply; without it the run must not go on.
    if (std::printf("injected %ld\n", count) < 0 || std::fflush(stdout) != 0) return 2;
  }
  XCloseDisplay(display);
  return 0;
}
