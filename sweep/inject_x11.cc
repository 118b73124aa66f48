#include "sweep/inject.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <vector>

namespace {

int ignoreXError(Display*, XErrorEvent*) { return 0; }

/// The server's wait (ms) before each key press: more than SDL's 2 ms
/// window for auto-repeat.
constexpr unsigned long kKeyGapMs = 3;

class XTestInjector final : public InputInjector {
 public:
  explicit XTestInjector(Display* display)
      : display_(display),
        pidAtom_(XInternAtom(display, "_NET_WM_PID", False)),
        keys_{XKeysymToKeycode(display, XK_a), XKeysymToKeycode(display, XK_b)} {}
  XTestInjector(const XTestInjector&) = delete;
  XTestInjector& operator=(const XTestInjector&) = delete;
  ~XTestInjector() override { XCloseDisplay(display_); }

  bool aim(long pid) override {
    if (pid != pid_) {
      pid_ = pid;
      window_ = 0;
    }
    if (window_ == 0 && !findWindow()) return false;
    XTestFakeMotionEvent(display_, screen_, centreX_, centreY_, CurrentTime);
    atFirstPoint_ = false;
    XFlush(display_);
    return true;
  }

  std::uint64_t inject(InjectKind kind, std::uint64_t count) override {
    if (window_ == 0) return 0;
    for (std::uint64_t i = 0; i < count; ++i) injectOne(kind);
    XFlush(display_);
    return count;
  }

  void sync() override { XSync(display_, False); }

 private:
  void injectOne(InjectKind kind) {
    switch (kind) {
      case InjectKind::kMotions: {
        // Two points one pixel apart beside the middle, off the aimed-at
        // one: every move changes the position, so the server reports each.
        atFirstPoint_ = !atFirstPoint_;
        const int offset = atFirstPoint_ ? 1 : 2;
        XTestFakeMotionEvent(display_, screen_, centreX_ + offset, centreY_ + offset, CurrentTime);
        break;
      }
      case InjectKind::kKeys: {
        // SDL takes a release followed within 2 ms by a press of the same key
        // for auto-repeat, and folds the two into a repeated key-down: each
        // press waits kKeyGapMs in the server, and "a" and "b" take turns.
        const KeyCode key = keys_[nextKey_];
        nextKey_ = 1 - nextKey_;
        XTestFakeKeyEvent(display_, key, True, kKeyGapMs);
        XTestFakeKeyEvent(display_, key, False, CurrentTime);
        break;
      }
      case InjectKind::kButtons:
        XTestFakeButtonEvent(display_, Button1, True, CurrentTime);
        XTestFakeButtonEvent(display_, Button1, False, CurrentTime);
        break;
      case InjectKind::kWheel:
        XTestFakeButtonEvent(display_, Button4, True, CurrentTime);
        XTestFakeButtonEvent(display_, Button4, False, CurrentTime);
        break;
    }
  }

  /// The viewable window whose _NET_WM_PID is pid_, and its middle on the
  /// screen; false while there is none.
  bool findWindow() {
    std::vector<Window> pending{DefaultRootWindow(display_)};
    while (!pending.empty()) {
      const Window window = pending.back();
      pending.pop_back();
      if (ownedByProbe(window)) {
        XWindowAttributes attributes{};
        Window child = 0;
        int x = 0;
        int y = 0;
        if (XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable &&
            XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attributes.width / 2,
                                  attributes.height / 2, &x, &y, &child) != 0) {
          window_ = window;
          screen_ = XScreenNumberOfScreen(attributes.screen);
          centreX_ = x;
          centreY_ = y;
          return true;
        }
      }
      Window root = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) continue;
      pending.insert(pending.end(), children, children + count);
      if (children != nullptr) XFree(children);
    }
    return false;
  }

  bool ownedByProbe(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    bool owned = false;
    if (XGetWindowProperty(display_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining,
                           &data) == Success &&
        type == XA_CARDINAL && format == 32 && count == 1)
      owned = *reinterpret_cast<const unsigned long*>(data) == static_cast<unsigned long>(pid_);
    if (data != nullptr) XFree(data);
    return owned;
  }

  Display* display_;
  Atom pidAtom_;
  std::array<KeyCode, 2> keys_;
  std::size_t nextKey_ = 0;
  long pid_ = 0;
  Window window_ = 0;
  int screen_ = 0;
  int centreX_ = 0;
  int centreY_ = 0;
  bool atFirstPoint_ = false;
};

}  // namespace

std::unique_ptr<InputInjector> openInputInjector(std::string& error, const std::string& display) {
  Display* connection = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (connection == nullptr) {
    error = "--inject: cannot open the X display (is DISPLAY set?)";
    return nullptr;
  }
  // A window that goes away while it is looked at is no reason to exit.
  XSetErrorHandler(ignoreXError);
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  if (XTestQueryExtension(connection, &eventBase, &errorBase, &major, &minor) == 0) {
    XCloseDisplay(connection);
    error = "--inject: the X server has no XTest extension";
    return nullptr;
  }
  return std::make_unique<XTestInjector>(connection);
}
