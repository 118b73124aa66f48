// End-to-end tests of pollmeter, pollmeter-500 and pollmeter-1000: the built
// programs run against a real X server and are observed from outside, through
// their standard output, standard error, exit status and their window.
//
// Environment: Xvfb on PATH. Each test starts its own Xvfb (screen 0 of
// 1280x1024x24, no TCP listener, display number chosen by the server through
// -displayfd), so no DISPLAY or running X server is needed and tests may run
// in parallel. No window manager runs, so a window's geometry is the one its
// client asked for. The programs' environment is the test's own with DISPLAY
// pointing at that server and SDL's variables replaced (see childEnvironment).
// The servers, the processes and the program runs are those of the one C++
// test harness, harness.h; this file holds the cases and what they observe.
//
// The core cases (the window, the lines' rate, the endings, pointer motions
// through XTest, the heap-use summary, Wayland) run on every SDL the build
// names; see "The SDLs under the programs". The Wayland tests also need
// weston on PATH and run one nested in their Xvfb, or headless with no X
// server (see Weston); the offscreen tests start no server at all; the test
// of SDL_DYNAMIC_API copies the libSDL2 the programs were linked with into a
// folder of its own under $TMPDIR.
//
// Timing bounds leave room for a loaded two-core machine on which pollmeter
// keeps one core busy; every wait has a deadline.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"
#include "heap_summary_grammar.h"
#include "report_grammar.h"
#include "sweep/inject.h"

// Xlib last: its macros (None, Bool, Status, ...) would otherwise collide with
// names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace harness;
// Overloaded below for a program on one of the SDLs.
using harness::childEnvironment;
using Milliseconds = std::chrono::duration<double, std::milli>;
using namespace std::chrono_literals;

constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr int kReportPeriodMs = 250;

/// Room for SDL and X to start up and show the window before the first report,
/// on a loaded machine: a first line comes within a second when idle, but
/// SDL 3 starts every subsystem it has, and under Weston one start took over
/// 5 s here at a load average of 8 on two cores.
constexpr auto kStartUpAllowance = 10s;

/// Room that the sanitizer build needs on top of a normal exit: the leak
/// check at exit scans the whole heap, which takes about a second here.
#if POLLMETER_SANITIZE
constexpr double kExitAllowanceMs = 3000;
#else
constexpr double kExitAllowanceMs = 0;
#endif

struct Program {
  const char* name;
  const char* path;
  int delayMs;  ///< the SDL_Delay after every pass; 0 for the free-running program
};

// Cases print as their names, which also keeps the test names ctest lists readable.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }
std::string caseName(const Program& program) { return program.name; }

const Program kPollmeter{"pollmeter", POLLMETER_PATH, 0};
const Program kPollmeter500{"pollmeter_500", POLLMETER_500_PATH, 500};
const Program kPollmeter1000{"pollmeter_1000", POLLMETER_1000_PATH, 1000};

// --- The SDLs under the programs ------------------------------------------------
//
// The core cases run on every SDL that the build names (see tests/CMakeLists.txt):
// the system's, which the programs are linked with; another SDL 2 and sdl2-compat
// over SDL 3, each swapped in under the same programs by the dynamic loader
// (LD_LIBRARY_PATH, as tools/run --sdl does); and the programs built against SDL 3
// itself, when the build has them.

/// One SDL, and how the programs reach it.
struct Sdl {
  const char* name = "";  ///< the cases' name of it, such as "sdl2_32"
  std::string libraryPath;  ///< the programs' LD_LIBRARY_PATH; empty: the loader's own search
  std::vector<std::string> libraries;  ///< files that a running program must have mapped
  std::array<const char*, 3> programs{};  ///< pollmeter, pollmeter-500, pollmeter-1000 for this SDL
  bool headlessWeston = false;  ///< runs under Weston's headless back end, with no X server
  bool freesAll = false;  ///< on X11, frees every block it allocated by the end of SDL_Quit
  /// SDL 3's Wayland driver (native or under sdl2-compat): it waits for the
  /// window's first configure event in libdecor_dispatch(-1), which can
  /// block for good (see waylandEnvironment).
  bool waitsInLibdecor = false;
  /// Whose code handles the window's input: SDL 2's, or SDL 3's (native or
  /// under sdl2-compat, which keeps SDL 2's text input).
  SdlApi api = SdlApi::kSdl2;
  /// The SDL_DYNAMIC_API recipe (linked programs only): the libSDL2 to name,
  /// empty for the linked library itself, and what LD_LIBRARY_PATH it needs.
  std::string dynamicApi;
  std::string dynamicApiLibraryPath;
};

void PrintTo(const Sdl& sdl, std::ostream* out) { *out << sdl.name; }

const std::array<const char*, 3> kLinkedPrograms{POLLMETER_PATH, POLLMETER_500_PATH, POLLMETER_1000_PATH};

/// The file a library path names, as /proc/PID/maps shows it: links resolved.
/// A path that names no file stays as it is, and the case that expects it
/// mapped fails on it (this runs before any test does).
std::string mappedFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(path, error);
  return error ? path : file.string();
}

std::vector<Sdl> sdlsUnderTest() {
  std::vector<Sdl> sdls;
  Sdl& system = sdls.emplace_back();
  system.name = POLLMETER_SYSTEM_SDL_NAME;
  system.libraries = {mappedFile(POLLMETER_SDL2_LIBRARY)};
  system.programs = kLinkedPrograms;
  // SDL 2 and SDL 3 free all they allocated on X11; through sdl2-compat,
  // SDL 3 keeps a fixed set of blocks that sdl2-compat makes anew after
  // SDL 3 has shut down (see docs/diagnostics.md).
  system.freesAll = true;
#ifdef POLLMETER_OTHER_SDL2_LIBDIR
  Sdl& other = sdls.emplace_back();
  other.name = POLLMETER_OTHER_SDL2_NAME;
  other.libraryPath = POLLMETER_OTHER_SDL2_LIBDIR;
  other.libraries = {mappedFile(POLLMETER_OTHER_SDL2_LIBDIR "/libSDL2-2.0.so.0")};
  other.programs = kLinkedPrograms;
  other.freesAll = true;
  // SDL 2.32's Wayland driver copes with a compositor that has no seat; 2.26's
  // crashes in SDL_CreateWindow there.
  other.headlessWeston = true;
  other.dynamicApi = POLLMETER_OTHER_SDL2_LIBDIR "/libSDL2-2.0.so.0";
#endif
#ifdef POLLMETER_SDL2_COMPAT_LIBDIR
  Sdl& compat = sdls.emplace_back();
  compat.name = POLLMETER_SDL2_COMPAT_NAME;
  // sdl2-compat dlopens libSDL3.so.0 by its name: the loader must find it too.
  compat.libraryPath = POLLMETER_SDL2_COMPAT_LIBDIR ":" POLLMETER_SDL3_LIBDIR;
  compat.libraries = {mappedFile(POLLMETER_SDL2_COMPAT_LIBDIR "/libSDL2-2.0.so.0"),
                      mappedFile(POLLMETER_SDL3_LIBDIR "/libSDL3.so.0")};
  compat.programs = kLinkedPrograms;
  compat.headlessWeston = true;
  compat.dynamicApi = POLLMETER_SDL2_COMPAT_LIBDIR "/libSDL2-2.0.so.0";
  compat.dynamicApiLibraryPath = POLLMETER_SDL3_LIBDIR;
  compat.waitsInLibdecor = true;
  compat.api = SdlApi::kSdl2Compat;
#endif
#ifdef POLLMETER_SDL3_LIBRARY
  Sdl& native = sdls.emplace_back();
  native.name = POLLMETER_SDL3_NAME;
  native.libraries = {mappedFile(POLLMETER_SDL3_LIBRARY)};
  native.programs = {POLLMETER_SDL3_PATH, POLLMETER_SDL3_500_PATH, POLLMETER_SDL3_1000_PATH};
  native.headlessWeston = true;
  native.freesAll = true;
  native.waitsInLibdecor = true;
  native.api = SdlApi::kSdl3;
#endif
  return sdls;
}

const std::vector<Sdl> kSdls = sdlsUnderTest();

/// The path of `library` as /proc/PID/maps names the mapping of a file.
bool mapsFile(pid_t pid, const std::filesystem::path& library) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string entry; std::getline(maps, entry);)
    if (entry.ends_with(" " + library.string())) return true;
  return false;
}

/// Checks that the running program `pid` has every library of `sdl` mapped,
/// so that a case ran on the SDL it names and not on the loader's default.
void expectRunsOn(pid_t pid, const Sdl& sdl) {
  for (const std::string& library : sdl.libraries)
    EXPECT_TRUE(mapsFile(pid, library)) << library << " is not mapped by the program on " << sdl.name;
}

/// The SDLs under test of which `keep` holds.
template <class Predicate>
std::vector<Sdl> sdlsWhere(Predicate keep) {
  std::vector<Sdl> sdls;
  std::copy_if(kSdls.begin(), kSdls.end(), std::back_inserter(sdls), keep);
  return sdls;
}

/// `program` as built for `sdl`.
Program onSdl(const Sdl& sdl, Program program) {
  program.path = sdl.programs[program.delayMs == 0 ? 0 : program.delayMs == 500 ? 1 : 2];
  return program;
}

/// What a program's environment needs beside its display to run on `sdl`.
std::vector<std::string> sdlSettings(const Sdl& sdl) {
  if (sdl.libraryPath.empty()) return {};
  return {"LD_LIBRARY_PATH=" + sdl.libraryPath};
}

/// Names a case after its SDL alone, e.g. "sdl2_32".
struct SdlName {
  std::string operator()(const ::testing::TestParamInfo<Sdl>& info) const { return info.param.name; }
};

/// Names a case on an SDL after both, e.g. "sdl2_32_pollmeter_500".
template <class Case>
struct SdlCaseName {
  std::string operator()(const ::testing::TestParamInfo<std::tuple<Sdl, Case>>& info) const {
    return std::string(std::get<0>(info.param).name) + "_" + caseName(std::get<1>(info.param));
  }
};

/// Milliseconds between two report lines: one per period, or one per pass
/// when a pass (with its delay) outlasts a period.
int expectedLineIntervalMs(const Program& program) {
  return std::max(program.delayMs, kReportPeriodMs);
}

/// The environment of a program on the X server `display`, running on `sdl`.
std::vector<std::string> childEnvironment(const std::string& display, const Sdl& sdl) {
  return withSettings(childEnvironment(display), sdlSettings(sdl));
}

/// Checks that standard error ends with one heap-use summary whose figures
/// add up (allocated = freed + unfreed, for blocks and bytes), written once,
/// and returns what came before it. Built without the summary: checks that
/// there is none and returns `errors` whole.
std::string expectHeapSummaryAtEnd(const std::string& errors) {
#if POLLMETER_HEAP_SUMMARY
  static const std::regex summary(std::string(kHeapSummaryPattern) + "$");
  std::smatch figures;
  if (!std::regex_search(errors, figures, summary)) {
    ADD_FAILURE() << "standard error does not end with the heap-use summary:\n" << errors;
    return errors;
  }
  EXPECT_EQ(errors.find("Heap use"), static_cast<std::size_t>(figures.position(0)))
      << "more than one summary:\n" << errors;
  const auto figure = [&](int i) { return std::stoull(figures[i]); };
  EXPECT_EQ(figure(1), figure(3) + figure(5)) << "blocks: " << figures[0];
  EXPECT_EQ(figure(2), figure(4) + figure(6)) << "bytes: " << figures[0];
  EXPECT_GT(figure(1), 0u) << "SDL allocates at start-up";
  return errors.substr(0, static_cast<std::size_t>(figures.position(0)));
#else
  EXPECT_EQ(errors.find("Heap use"), std::string::npos) << errors;
  return errors;
#endif
}

/// X errors are expected while walking a tree whose windows may vanish; the
/// default handler would end the test process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

/// A property's raw bytes (items of 8-bit format) or 32-bit items, as Xlib
/// returns them; nullopt when the window has no such property.
struct Property {
  Atom type = 0;
  int format = 0;
  std::vector<unsigned long> items;  ///< 32-bit format
  std::string bytes;                 ///< 8-bit format
};

std::optional<Property> readProperty(Display* display, ::Window window, Atom name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 4096, False, AnyPropertyType, &type, &format, &count,
                         &remaining, &data) != Success)
    return std::nullopt;
  std::optional<Property> property;
  if (type != 0) {
    property.emplace();
    property->type = type;
    property->format = format;
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      property->items.assign(longs, longs + count);
    } else if (format == 8) {
      property->bytes.assign(reinterpret_cast<const char*>(data), count);
    }
  }
  if (data != nullptr) XFree(data);
  return property;
}

/// A private Xvfb (the harness's) for one test, with this test's own connection to it.
class DisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.emplace();
    ASSERT_EQ(server_->failure(), "");
    displayName_ = server_->display();

    XSetErrorHandler(ignoreXError);
    display_ = XOpenDisplay(displayName_.c_str());
    ASSERT_NE(display_, nullptr) << "cannot connect to Xvfb at " << displayName_;
    root_ = DefaultRootWindow(display_);
    ASSERT_EQ(DisplayWidth(display_, DefaultScreen(display_)), kScreenWidth);
    ASSERT_EQ(DisplayHeight(display_, DefaultScreen(display_)), kScreenHeight);
  }

  void TearDown() override { stopServer(); }

  /// Shuts the X server down as its administrator would (SIGTERM), after
  /// closing this test's own connection, whose loss Xlib would turn into an
  /// exit of the test process.
  void stopServer() {
    if (display_ != nullptr) XCloseDisplay(display_);
    display_ = nullptr;
    if (server_) server_->stop();
  }

  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  /// A program's environment on this server, through SDL's X11 driver of `sdl`.
  std::vector<std::string> x11Environment(const Sdl& sdl) const { return childEnvironment(displayName_, sdl); }

  /// The viewable window whose _NET_WM_PID is `pid`, polled for until the
  /// deadline; 0 if none shows up.
  ::Window waitForWindowOf(pid_t pid, Clock::time_point deadline) {
    const Atom pidAtom = atom("_NET_WM_PID");
    for (;;) {
      std::vector<::Window> candidates;
      collectWindowsOf(pid, pidAtom, root_, candidates);
      for (::Window window : candidates) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable)
          return window;
      }
      if (Clock::now() >= deadline) return 0;
      std::this_thread::sleep_for(20ms);
    }
  }

  /// The WM_DELETE_WINDOW request a window manager sends when the user
  /// closes a window; returns once the server has delivered it.
  void sendCloseRequest(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("WM_PROTOCOLS");
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    event.xclient.data.l[1] = CurrentTime;
    ASSERT_NE(XSendEvent(display_, window, False, NoEventMask, &event), 0);
    XSync(display_, False);
  }

  std::string displayName_;
  Display* display_ = nullptr;
  ::Window root_ = 0;

 private:
  void collectWindowsOf(pid_t pid, Atom pidAtom, ::Window window, std::vector<::Window>& found) {
    const std::optional<Property> owner = readProperty(display_, window, pidAtom);
    if (owner && owner->type == XA_CARDINAL && owner->items.size() == 1 &&
        owner->items[0] == static_cast<unsigned long>(pid))
      found.push_back(window);
    ::Window rootOfTree = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, window, &rootOfTree, &parent, &children, &count) == 0) return;
    const std::vector<::Window> childList(children, children + count);
    if (children != nullptr) XFree(children);
    for (::Window child : childList) collectWindowsOf(pid, pidAtom, child, found);
  }

  std::optional<Xvfb> server_;
};

/// Names a parameterised case after its program, e.g. "pollmeter_500".
struct ProgramName {
  std::string operator()(const ::testing::TestParamInfo<Program>& info) const { return info.param.name; }
};

const auto kAllPrograms = ::testing::Values(kPollmeter, kPollmeter500, kPollmeter1000);

// --- The window --------------------------------------------------------------

class WindowTest : public DisplayTest, public ::testing::WithParamInterface<std::tuple<Sdl, Program>> {};

TEST_P(WindowTest, IsUntitled800x600AndCentredOnTheScreen) {
  const auto& [sdl, linked] = GetParam();
  const Program program = onSdl(sdl, linked);
  ProgramRun run(program.path, Sink::Pipe, x11Environment(sdl));
  // The first report comes after start-up, so the window is shown by then.
  const auto first = run.nextLine(run.startedAt() + kStartUpAllowance + std::chrono::milliseconds(program.delayMs));
  ASSERT_TRUE(first) << program.name << " wrote no report line";
  expectRunsOn(run.pid(), sdl);
  const ::Window window = waitForWindowOf(run.pid(), Clock::now() + 5s);
  ASSERT_NE(window, 0u) << "no viewable window with _NET_WM_PID " << run.pid();

  for (const char* titleProperty : {"WM_NAME", "_NET_WM_NAME"}) {
    const std::optional<Property> title = readProperty(display_, window, atom(titleProperty));
    EXPECT_EQ(title ? title->bytes : std::string(), "") << titleProperty;
    EXPECT_TRUE(!title || title->items.empty()) << titleProperty << " has 32-bit items";
  }

  XWindowAttributes attributes{};
  ASSERT_NE(XGetWindowAttributes(display_, window, &attributes), 0);
  EXPECT_EQ(attributes.width, kWindowWidth);
  EXPECT_EQ(attributes.height, kWindowHeight);
  int x = -1;
  int y = -1;
  ::Window child = 0;
  ASSERT_TRUE(XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child));
  EXPECT_EQ(x, (kScreenWidth - kWindowWidth) / 2);
  EXPECT_EQ(y, (kScreenHeight - kWindowHeight) / 2);
}

INSTANTIATE_TEST_SUITE_P(AllSdls, WindowTest, ::testing::Combine(::testing::ValuesIn(kSdls), kAllPrograms),
                         SdlCaseName<Program>());

// --- Report lines and their rate ---------------------------------------------

class LineRateTest : public DisplayTest, public ::testing::WithParamInterface<std::tuple<Sdl, Program>> {};

/// Reads the first report lines of `run` and checks them against the grammar
/// and their median interval against one period or pass of `program`.
void expectLinesAtTheirRate(ProgramRun& run, const Program& program) {
  const int intervalMs = expectedLineIntervalMs(program);
  // Enough intervals for a meaningful median in two to five seconds.
  const int intervals = intervalMs <= 250 ? 10 : intervalMs <= 500 ? 6 : 4;

  const auto first = run.nextLine(run.startedAt() + kStartUpAllowance + std::chrono::milliseconds(program.delayMs));
  if (!first) {
    const auto exited = run.waitExit(Clock::now());
    FAIL() << program.name << " wrote no report line; "
           << (exited ? describeWaitStatus(exited->waitStatus) + ", standard error:\n" + run.errorOutput(Clock::now() + 5s)
                      : "it still runs; " + threadStacksOf(run.pid()));
  }
  EXPECT_TRUE(matchesReportGrammar(first->text)) << first->text;

  // Start-up delays the first line; intervals are measured from it on.
  std::vector<Clock::time_point> arrivals{first->arrival};
  const auto deadline = Clock::now() + 2 * intervals * std::chrono::milliseconds(intervalMs) + 3s;
  while (arrivals.size() <= static_cast<std::size_t>(intervals)) {
    const auto line = run.nextLine(deadline);
    ASSERT_TRUE(line) << "after " << arrivals.size() << " lines, "
                      << (run.outputEnded() ? "standard output ended" : "no line before the deadline");
    EXPECT_TRUE(matchesReportGrammar(line->text)) << line->text;
    arrivals.push_back(line->arrival);
  }

  std::vector<double> gapsMs;
  for (std::size_t i = 1; i < arrivals.size(); ++i) gapsMs.push_back(Milliseconds(arrivals[i] - arrivals[i - 1]).count());
  std::vector<double> sorted = gapsMs;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.size() % 2 == 1 ? sorted[sorted.size() / 2]
                                               : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
  std::string gapsText;
  for (double gap : gapsMs) gapsText += std::to_string(static_cast<int>(gap)) + " ";
  ::testing::Test::RecordProperty("median_interval_ms", std::to_string(median));
  EXPECT_NEAR(median, intervalMs, 0.25 * intervalMs) << "intervals (ms): " << gapsText;
}

TEST_P(LineRateTest, LinesFollowTheGrammarAtOnePerPeriodOrPass) {
  const auto& [sdl, linked] = GetParam();
  const Program program = onSdl(sdl, linked);
  ProgramRun run(program.path, Sink::Pipe, x11Environment(sdl));
  expectLinesAtTheirRate(run, program);
  expectRunsOn(run.pid(), sdl);
}

INSTANTIATE_TEST_SUITE_P(AllSdls, LineRateTest, ::testing::Combine(::testing::ValuesIn(kSdls), kAllPrograms),
                         SdlCaseName<Program>());

// --- Ending on request ---------------------------------------------------------

enum class Request { CloseWindow, Interrupt, Terminate };

struct QuitCase {
  Program program;
  Request request;
};

const char* requestName(Request request) {
  switch (request) {
    case Request::CloseWindow:
      return "CloseWindow";
    case Request::Interrupt:
      return "SIGINT";
    case Request::Terminate:
      return "SIGTERM";
  }
  return "?";
}

void PrintTo(const QuitCase& quitCase, std::ostream* out) {
  *out << quitCase.program.name << " " << requestName(quitCase.request);
}

/// Reads what `run` writes after a request to end, made at `requestedAt`,
/// into `linesAfter`, and checks a normal end within two delays and some
/// seconds: whole report lines, status 0, and on standard error the heap-use
/// summary and no run-time error report. Returns the exit, if it came.
std::optional<ExitRecord> expectNormalEnd(ProgramRun& run, const Program& program, Clock::time_point requestedAt,
                                          std::vector<std::string>& linesAfter) {
  const auto exitDeadline = requestedAt + 2 * std::chrono::milliseconds(program.delayMs) + 3s +
                            std::chrono::milliseconds(static_cast<int>(kExitAllowanceMs));
  while (const auto line = run.nextLine(exitDeadline)) {
    EXPECT_TRUE(matchesReportGrammar(line->text)) << line->text;
    linesAfter.push_back(line->text);
  }
  EXPECT_TRUE(run.outputEnded()) << "standard output still open at the deadline";
  const auto exited = run.waitExit(exitDeadline + 1s);
  if (!exited) {
    ADD_FAILURE() << program.name << " still runs " << Milliseconds(Clock::now() - requestedAt).count()
                  << " ms after the request; " << threadStacksOf(run.pid());
    return exited;
  }
  EXPECT_EQ(describeWaitStatus(exited->waitStatus), "exit status 0");
  const std::string beforeSummary = expectHeapSummaryAtEnd(run.errorOutput(Clock::now() + 5s));
  EXPECT_EQ(beforeSummary.find("Runtime error"), std::string::npos) << beforeSummary;
  return exited;
}

class QuitTest : public DisplayTest, public ::testing::WithParamInterface<std::tuple<Sdl, QuitCase>> {};

TEST_P(QuitTest, EndsWithStatusZeroAfterThePassThatDrainsTheQuit) {
  const auto& [sdl, quitCase] = GetParam();
  const Program program = onSdl(sdl, quitCase.program);
  const Request request = quitCase.request;
  const auto delay = std::chrono::milliseconds(program.delayMs);
  ProgramRun run(program.path, Sink::Pipe, x11Environment(sdl));

  // A report line means start-up is over (SDL's signal handlers are in place)
  // and, for a paced program, that its delay has just begun.
  const auto first = run.nextLine(run.startedAt() + kStartUpAllowance + delay);
  ASSERT_TRUE(first) << program.name << " wrote no report line";
  const ::Window window = waitForWindowOf(run.pid(), Clock::now() + 5s);
  ASSERT_NE(window, 0u) << "no viewable window with _NET_WM_PID " << run.pid();
  expectRunsOn(run.pid(), sdl);
  const auto anchor = run.nextLine(Clock::now() + 2 * std::chrono::milliseconds(expectedLineIntervalMs(program)) + 2s);
  ASSERT_TRUE(anchor) << "no second report line";

  const Clock::time_point requestedAt = Clock::now();
  switch (request) {
    case Request::CloseWindow:
      sendCloseRequest(window);
      break;
    case Request::Interrupt:
      ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
      break;
    case Request::Terminate:
      ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
      break;
  }

  std::vector<std::string> linesAfter;
  const auto exited = expectNormalEnd(run, program, requestedAt, linesAfter);
  ASSERT_TRUE(exited);
  const double sinceRequestMs = Milliseconds(exited->at - requestedAt).count();
  RecordProperty("exit_after_request_ms", std::to_string(sinceRequestMs));

  if (program.delayMs == 0) {
    EXPECT_LT(sinceRequestMs, 2000.0 + kExitAllowanceMs);
    EXPECT_LE(linesAfter.size(), 1u);
    return;
  }
  // The request reaches the pass after the anchor line, one delay after it;
  // that pass still reports (a delay outlasts a period) and delays in full.
  EXPECT_GE(sinceRequestMs, program.delayMs - 50.0);
  EXPECT_LE(sinceRequestMs, 2 * program.delayMs + 400.0 + kExitAllowanceMs);
  const double sinceAnchorMs = Milliseconds(exited->at - anchor->arrival).count();
  RecordProperty("exit_after_anchor_line_ms", std::to_string(sinceAnchorMs));
  EXPECT_GE(sinceAnchorMs, 2 * program.delayMs - 50.0);
  EXPECT_LE(sinceAnchorMs, 2 * program.delayMs + 400.0 + kExitAllowanceMs);
  ASSERT_EQ(linesAfter.size(), 1u) << "report lines between the request and the exit";
  // That pass drained at least the quit event itself.
  std::smatch count;
  ASSERT_TRUE(std::regex_search(linesAfter[0], count, std::regex("events: *(-?[0-9]+)\n$"))) << linesAfter[0];
  EXPECT_GE(std::stoi(count[1]), 1) << linesAfter[0];
}

std::string caseName(const QuitCase& quitCase) {
  return std::string(quitCase.program.name) + "_" + requestName(quitCase.request);
}

INSTANTIATE_TEST_SUITE_P(AllSdls, QuitTest,
                         ::testing::Combine(::testing::ValuesIn(kSdls),
                                            ::testing::Values(QuitCase{kPollmeter, Request::CloseWindow},
                                                              QuitCase{kPollmeter500, Request::CloseWindow},
                                                              QuitCase{kPollmeter1000, Request::CloseWindow},
                                                              QuitCase{kPollmeter, Request::Interrupt},
                                                              QuitCase{kPollmeter, Request::Terminate},
                                                              QuitCase{kPollmeter500, Request::Terminate})),
                         SdlCaseName<QuitCase>());

// --- Injected input, counted --------------------------------------------------

/// The event count of a report line; -1 if it has none.
long eventsOf(const std::string& line) {
  static const std::regex count("events: *(-?[0-9]+)\n$");
  std::smatch figures;
  return std::regex_search(line, figures, count) ? std::stol(figures[1]) : -1;
}

struct InjectCase {
  Program program;
  InjectKind kind;
  int count;  ///< injections put in at once
};

void PrintTo(const InjectCase& injectCase, std::ostream* out) {
  *out << injectCase.program.name << " " << injectCase.count << " " << injectKindName(injectCase.kind);
}

std::string caseName(const InjectCase& injectCase) {
  return std::string(injectCase.program.name) + "_" + std::to_string(injectCase.count) + "_" +
         injectKindName(injectCase.kind);
}

class InjectTest : public DisplayTest, public ::testing::WithParamInterface<std::tuple<Sdl, InjectCase>> {};

// Each injection is the same number of events in the drains, the sweep's
// own figure for that SDL: none lost, merged or doubled by the SDL
// underneath.
TEST_P(InjectTest, EveryInjectionIsCountedAsItsEvents) {
  const auto& [sdl, injectCase] = GetParam();
  const Program program = onSdl(sdl, injectCase.program);
  const auto interval = std::chrono::milliseconds(expectedLineIntervalMs(program));
  std::string error;
  const std::unique_ptr<InputInjector> injector = openInputInjector(error, displayName_);
  ASSERT_TRUE(injector) << error;
  ProgramRun run(program.path, Sink::Pipe, x11Environment(sdl));
  ASSERT_NE(waitForWindowOf(run.pid(), run.startedAt() + kStartUpAllowance), 0u) << "no window";
  expectRunsOn(run.pid(), sdl);
  ASSERT_TRUE(injector->aim(run.pid())) << "the injector finds no window of the program";
  // One of the kind first, with start-up: SDL 3 adds an event of its own to
  // the first key from XTest's keyboard, once.
  ASSERT_EQ(injector->inject(injectCase.kind, 1), 1U);
  injector->sync();

  // Start-up's own events (the window shown, the pointer in it, the first
  // injection) are over once two lines in a row count none.
  const auto settled = Clock::now() + kStartUpAllowance + 6 * interval;
  for (int quiet = 0; quiet < 2;) {
    const auto line = run.nextLine(settled);
    ASSERT_TRUE(line) << "no two report lines in a row without events";
    quiet = eventsOf(line->text) == 0 ? quiet + 1 : 0;
  }
  ASSERT_EQ(injector->inject(injectCase.kind, static_cast<std::uint64_t>(injectCase.count)),
            static_cast<std::uint64_t>(injectCase.count));
  injector->sync();

  // The events come out over one or more drains; then lines count none again.
  long counted = 0;
  std::string counts;
  const auto drained = Clock::now() + 10s + 6 * interval;
  for (int quiet = 0; quiet < 2;) {
    const auto line = run.nextLine(drained);
    ASSERT_TRUE(line) << "lines stopped after " << counted << " events: " << counts;
    const long events = eventsOf(line->text);
    ASSERT_GE(events, 0) << line->text;
    counted += events;
    counts += std::to_string(events) + " ";
    quiet = events == 0 && counted > 0 ? quiet + 1 : 0;
  }
  EXPECT_EQ(counted, injectCase.count * static_cast<long>(eventsPerInjection(injectCase.kind, sdl.api)))
      << "events per line: " << counts;
}

INSTANTIATE_TEST_SUITE_P(AllSdls, InjectTest,
                         ::testing::Combine(::testing::ValuesIn(kSdls),
                                            ::testing::Values(InjectCase{kPollmeter, InjectKind::kMotions, 1000},
                                                              InjectCase{kPollmeter500, InjectKind::kMotions, 1000},
                                                              InjectCase{kPollmeter500, InjectKind::kKeys, 100},
                                                              InjectCase{kPollmeter500, InjectKind::kButtons, 100},
                                                              InjectCase{kPollmeter500, InjectKind::kWheel, 100})),
                         SdlCaseName<InjectCase>());

// --- The heap-use summary on each SDL ---------------------------------------------

#if POLLMETER_HEAP_SUMMARY
struct Unfreed {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Unfreed&) const = default;
};

void PrintTo(const Unfreed& unfreed, std::ostream* out) {
  *out << unfreed.blocks << " blocks, " << unfreed.bytes << " bytes";
}

class HeapSummaryTest : public DisplayTest, public ::testing::WithParamInterface<Sdl> {
 protected:
  /// Runs pollmeter on `sdl` until it has written `lines` report lines, ends
  /// it with SIGTERM and reads its summary's unfreed figures.
  std::optional<Unfreed> unfreedAfter(const Sdl& sdl, int lines) {
    const Program program = onSdl(sdl, kPollmeter);
    ProgramRun run(program.path, Sink::Pipe, x11Environment(sdl));
    const auto deadline = run.startedAt() + kStartUpAllowance + lines * 2 * std::chrono::milliseconds(kReportPeriodMs);
    for (int i = 0; i < lines; ++i) {
      if (!run.nextLine(deadline)) {
        ADD_FAILURE() << "only " << i << " report lines";
        return std::nullopt;
      }
    }
    expectRunsOn(run.pid(), sdl);
    const Clock::time_point requestedAt = Clock::now();
    EXPECT_EQ(::kill(run.pid(), SIGTERM), 0);
    std::vector<std::string> linesAfter;
    if (!expectNormalEnd(run, program, requestedAt, linesAfter)) return std::nullopt;
    static const std::regex summary(kHeapSummaryPattern);
    const std::string errors = run.errorOutput(Clock::now() + 5s);
    std::smatch figures;
    if (!std::regex_search(errors, figures, summary)) return std::nullopt;
    return Unfreed{std::stoull(figures[5]), std::stoull(figures[6])};
  }
};

// What a loop kept would grow with its passes (pollmeter makes millions in a
// few seconds); what an SDL keeps for the life of the process does not.
TEST_P(HeapSummaryTest, UnfreedBlocksAreNoneOrTheSdlsOwnWhateverTheRunsLength) {
  const Sdl& sdl = GetParam();
  const auto shortRun = unfreedAfter(sdl, 1);
  const auto longRun = unfreedAfter(sdl, 16);
  ASSERT_TRUE(shortRun && longRun);
  RecordProperty("unfreed_blocks", std::to_string(longRun->blocks));
  RecordProperty("unfreed_bytes", std::to_string(longRun->bytes));
  EXPECT_EQ(*shortRun, *longRun) << "after 1 line and after 16";
  if (sdl.freesAll) {
    EXPECT_EQ(*longRun, Unfreed{}) << sdl.name << " frees all it allocated";
  }
}

INSTANTIATE_TEST_SUITE_P(AllSdls, HeapSummaryTest, ::testing::ValuesIn(kSdls),
                         SdlName());
#endif

// --- Failed writes to standard output ------------------------------------------

struct OutputFaultCase {
  Program program;
  Sink sink;
  int status;  ///< the output error expected as exit status
};

const char* sinkName(Sink sink) {
  switch (sink) {
    case Sink::DevFull:
      return "DevFull";
    case Sink::ReaderGone:
      return "ReaderGone";
    case Sink::Closed:
      return "Closed";
    case Sink::Pipe:
    case Sink::NonBlocking:
      break;
  }
  return "Pipe";
}

void PrintTo(const OutputFaultCase& faultCase, std::ostream* out) {
  *out << faultCase.program.name << " with standard output " << sinkName(faultCase.sink);
}

class OutputFaultTest : public DisplayTest, public ::testing::WithParamInterface<OutputFaultCase> {};

TEST_P(OutputFaultTest, EndsWithTheOutputErrorAndItsReport) {
  const Program& program = GetParam().program;
  ProgramRun run(program.path, GetParam().sink, displayName_);

  // The first write comes within one period or pass of start-up.
  const auto exited = run.waitExit(run.startedAt() + kStartUpAllowance + 2 * std::chrono::milliseconds(program.delayMs));
  ASSERT_TRUE(exited) << program.name << " still runs with standard output failing";
  EXPECT_EQ(describeWaitStatus(exited->waitStatus), "exit status " + std::to_string(GetParam().status));

  // The report comes first, then the heap-use summary.
  const std::string report = expectHeapSummaryAtEnd(run.errorOutput(Clock::now() + 5s));
  ASSERT_TRUE(report.ends_with("\n\n")) << "standard error:\n" << report;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < report.size();) {
    const std::size_t end = report.find('\n', start);
    lines.push_back(report.substr(start, end - start));
    start = end + 1;
  }
  // The report, the empty line that ends it, and at least one caller.
  ASSERT_GE(lines.size(), 4u) << report;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("Runtime error " + std::to_string(GetParam().status) + " at \\$[0-9A-F]{16}"))) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("  at probe/report_line\\.cc:[1-9][0-9]* in .+"))) << lines[1];
  for (std::size_t i = 2; i + 1 < lines.size(); ++i)
    EXPECT_TRUE(lines[i].starts_with("  called from ") && lines[i].size() > 14) << "line " << i << ": " << lines[i];
  EXPECT_EQ(lines.back(), "");
}

std::string outputFaultCaseName(const ::testing::TestParamInfo<OutputFaultCase>& info) {
  return std::string(info.param.program.name) + "_" + sinkName(info.param.sink);
}

INSTANTIATE_TEST_SUITE_P(Sinks, OutputFaultTest,
                         ::testing::Values(OutputFaultCase{kPollmeter, Sink::DevFull, 101},
                                           OutputFaultCase{kPollmeter500, Sink::DevFull, 101},
                                           OutputFaultCase{kPollmeter1000, Sink::DevFull, 101},
                                           OutputFaultCase{kPollmeter, Sink::ReaderGone, 101},
                                           OutputFaultCase{kPollmeter500, Sink::ReaderGone, 101},
                                           OutputFaultCase{kPollmeter1000, Sink::ReaderGone, 101},
                                           // A closed descriptor 1 must not pass to SDL's display
                                           // connection and take the report lines.
                                           OutputFaultCase{kPollmeter, Sink::Closed, 103}),
                         outputFaultCaseName);

// --- The X server going away ---------------------------------------------------

class X11ServerGoneTest : public DisplayTest, public ::testing::WithParamInterface<Program> {};

// Xlib's default I/O error handler ends the process with exit(1) and a
// message of its own, past the probe's guards: no run-time error report and
// no heap-use summary.
TEST_P(X11ServerGoneTest, XlibEndsTheProgramWithStatusOneAndTheLinesStayWhole) {
  const Program& program = GetParam();
  ProgramRun run(program.path, Sink::Pipe, displayName_);
  std::vector<std::string> lines;
  const auto first = run.nextLine(run.startedAt() + kStartUpAllowance + std::chrono::milliseconds(program.delayMs));
  ASSERT_TRUE(first) << program.name << " wrote no report line";
  lines.push_back(first->text);
  const auto second = run.nextLine(Clock::now() + 2 * std::chrono::milliseconds(expectedLineIntervalMs(program)) + 2s);
  ASSERT_TRUE(second) << "no second report line";
  lines.push_back(second->text);

  const Clock::time_point stoppedAt = Clock::now();
  stopServer();
  // The loss shows at the next event pump: at once for pollmeter, after the
  // delay under way for a paced program.
  const auto exitDeadline = stoppedAt + std::chrono::milliseconds(program.delayMs) + 1s +
                            std::chrono::milliseconds(static_cast<int>(kExitAllowanceMs));
  const auto exited = run.waitExit(exitDeadline);
  ASSERT_TRUE(exited) << program.name << " still runs "
                      << Milliseconds(Clock::now() - stoppedAt).count() << " ms after its X server ended";
  EXPECT_EQ(describeWaitStatus(exited->waitStatus), "exit status 1");
  RecordProperty("exit_after_server_end_ms", std::to_string(Milliseconds(exited->at - stoppedAt).count()));

  while (const auto line = run.nextLine(Clock::now() + 5s)) lines.push_back(line->text);
  EXPECT_TRUE(run.outputEnded());
  for (const std::string& line : lines) EXPECT_TRUE(matchesReportGrammar(line)) << line;
  const std::string errors = run.errorOutput(Clock::now() + 5s);
  EXPECT_TRUE(std::regex_search(errors, std::regex("X connection to :[0-9]+ broken|XIO: +fatal IO error")))
      << errors;
  EXPECT_EQ(errors.find("Runtime error"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("Heap use"), std::string::npos) << errors;
}

// One paced program stands for both: they differ only in the length of the delay.
INSTANTIATE_TEST_SUITE_P(Programs, X11ServerGoneTest, ::testing::Values(kPollmeter, kPollmeter500), ProgramName());

// --- Another SDL build, swapped in ---------------------------------------------

class SdlDynamicApiTest : public DisplayTest, public ::testing::WithParamInterface<Sdl> {};

// SDL's dynamic API hands every SDL call to the library that SDL_DYNAMIC_API
// names, as docs/display-servers.md gives the recipe: for the linked SDL a
// copy in a folder of its own stands for another build of it; sdl2-compat
// also needs the loader to find libSDL3.
TEST_P(SdlDynamicApiTest, TheNamedLibraryDoesTheWork) {
  Sdl sdl = GetParam();
  const ScratchFolder folder;
  if (sdl.dynamicApi.empty()) {
    const std::filesystem::path copy = folder.path() / "libSDL2-2.0.so.0";
    std::filesystem::copy_file(POLLMETER_SDL2_LIBRARY, copy);
    sdl.dynamicApi = copy.string();
    sdl.libraries = {mappedFile(copy)};
  }
  std::vector<std::string> settings{"SDL_DYNAMIC_API=" + sdl.dynamicApi};
  if (!sdl.dynamicApiLibraryPath.empty()) settings.push_back("LD_LIBRARY_PATH=" + sdl.dynamicApiLibraryPath);
  ProgramRun run(kPollmeter.path, Sink::Pipe, withSettings(childEnvironment(displayName_), settings));

  const auto first = run.nextLine(run.startedAt() + kStartUpAllowance);
  ASSERT_TRUE(first) << "no report line with SDL_DYNAMIC_API=" << sdl.dynamicApi << "; standard error:\n"
                     << run.errorOutput(Clock::now() + 5s);
  EXPECT_TRUE(matchesReportGrammar(first->text)) << first->text;
  expectRunsOn(run.pid(), sdl);
  const Clock::time_point requestedAt = Clock::now();
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  std::vector<std::string> linesAfter;
  EXPECT_TRUE(expectNormalEnd(run, kPollmeter, requestedAt, linesAfter));
}

INSTANTIATE_TEST_SUITE_P(LinkedSdls, SdlDynamicApiTest,
                         ::testing::ValuesIn(sdlsWhere([](const Sdl& sdl) { return sdl.programs == kLinkedPrograms; })),
                         SdlName());

// --- Wayland: Weston nested in the test's Xvfb, or headless ---------------------
//
// Environment, on top of the X tests' own: weston on PATH with its x11 and
// headless backends and the pixman renderer. Each test runs a Weston of its
// own with a private XDG_RUNTIME_DIR, no weston.ini and no idle blanking: as
// a window of its Xvfb, or with the headless backend and no X server at all.
// The programs reach it through WAYLAND_DISPLAY with SDL_VIDEODRIVER=wayland
// and no DISPLAY. (The headless backend offers no input seat: SDL 2.26's
// Wayland driver crashes in SDL_CreateWindow under it; SDL 2.32's and SDL 3's
// run.)

/// A program's environment on `weston`, running on `sdl`.
std::vector<std::string> waylandEnvironment(const Weston& weston, const Sdl& sdl) {
  std::vector<std::string> settings = sdlSettings(sdl);
  // Weston offers no server-side decorations, so SDL draws its own through
  // libdecor. SDL 3.4 then waits for the window's first configure event in
  // libdecor_dispatch(-1); when that event has already been read into the
  // queue (by SDL's cursor thread, say), libdecor 0.1 dispatches it and then
  // polls the socket for good, and SDL_CreateWindow never returns: about 1
  // run in 40 here under load, the probe's main thread in poll() below
  // Wayland_ShowWindow. Without libdecor SDL 3 waits in
  // wl_display_dispatch, which returns once it has dispatched. SDL 2 waits
  // with roundtrips and keeps libdecor.
  if (sdl.waitsInLibdecor) settings.emplace_back("SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0");
#if POLLMETER_SANITIZE
  // SDL 2.26's Wayland driver, libdecor and fontconfig (through libdecor's
  // title bar) leave blocks behind at exit, the unfreed blocks of the heap
  // summary; the leak check of the probe's own code is the X11 tests'.
  const char* options = std::getenv("ASAN_OPTIONS");
  settings.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") + ":detect_leaks=0");
#endif
  return withSettings(weston.programEnvironment(), settings);
}

enum class Ending { CompositorGone, Terminate };

struct EndingCase {
  Program program;
  Ending ending;
};

const char* endingName(Ending ending) { return ending == Ending::CompositorGone ? "CompositorGone" : "SIGTERM"; }

void PrintTo(const EndingCase& endingCase, std::ostream* out) {
  *out << endingCase.program.name << " " << endingName(endingCase.ending);
}

std::string caseName(const EndingCase& endingCase) {
  return std::string(endingCase.program.name) + "_" + endingName(endingCase.ending);
}

const auto kEndings = ::testing::Values(EndingCase{kPollmeter, Ending::CompositorGone},
                                        EndingCase{kPollmeter500, Ending::CompositorGone},
                                        EndingCase{kPollmeter1000, Ending::CompositorGone},
                                        EndingCase{kPollmeter, Ending::Terminate},
                                        EndingCase{kPollmeter500, Ending::Terminate});

/// Runs the case's program on `sdl` under `weston`, checks its lines and rate,
/// then ends it as the case says and checks a normal end. SDL turns the loss
/// of the compositor into a quit request, so that ending also shows that the
/// program ran on this Weston and not on some other display.
void expectRunUnderWeston(Weston& weston, const Sdl& sdl, const EndingCase& endingCase) {
  const Program program = onSdl(sdl, endingCase.program);
  ProgramRun run(program.path, Sink::Pipe, waylandEnvironment(weston, sdl));
  expectLinesAtTheirRate(run, program);
  if (::testing::Test::HasFatalFailure()) return;
  expectRunsOn(run.pid(), sdl);

  const Clock::time_point requestedAt = Clock::now();
  if (endingCase.ending == Ending::CompositorGone)
    weston.stop();
  else
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  std::vector<std::string> linesAfter;
  const auto exited = expectNormalEnd(run, program, requestedAt, linesAfter);
  ASSERT_TRUE(exited);
  ::testing::Test::RecordProperty("exit_after_request_ms", std::to_string(Milliseconds(exited->at - requestedAt).count()));
}

class WaylandRunTest : public DisplayTest, public ::testing::WithParamInterface<std::tuple<Sdl, EndingCase>> {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (HasFatalFailure()) return;
    weston_.emplace(displayName_);
    ASSERT_EQ(weston_->failure(), "");
  }

  void TearDown() override {
    weston_.reset();
    DisplayTest::TearDown();
  }

  std::optional<Weston> weston_;
};

TEST_P(WaylandRunTest, LinesAtTheirRateThenANormalEnd) {
  expectRunUnderWeston(*weston_, std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(AllSdls, WaylandRunTest, ::testing::Combine(::testing::ValuesIn(kSdls), kEndings),
                         SdlCaseName<EndingCase>());

class HeadlessWestonTest : public ::testing::TestWithParam<std::tuple<Sdl, EndingCase>> {};

TEST_P(HeadlessWestonTest, LinesAtTheirRateThenANormalEnd) {
  Weston weston("");
  ASSERT_EQ(weston.failure(), "");
  expectRunUnderWeston(weston, std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(AllSdls, HeadlessWestonTest, ::testing::Combine(::testing::ValuesIn(sdlsWhere([](const Sdl& sdl) { return sdl.headlessWeston; })), kEndings),
                         SdlCaseName<EndingCase>());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HeadlessWestonTest);

// --- SDL's offscreen driver: no display at all -----------------------------------

class OffscreenTest : public ::testing::TestWithParam<Program> {};

TEST_P(OffscreenTest, LinesAtTheirRateThenANormalEndOnSigterm) {
  const Program& program = GetParam();
  ProgramRun run(program.path, Sink::Pipe, sdlEnvironment({"SDL_VIDEODRIVER=offscreen"}));
  expectLinesAtTheirRate(run, program);
  if (HasFatalFailure()) return;
  const Clock::time_point requestedAt = Clock::now();
  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  std::vector<std::string> linesAfter;
  ASSERT_TRUE(expectNormalEnd(run, program, requestedAt, linesAfter));
}

INSTANTIATE_TEST_SUITE_P(Programs, OffscreenTest, ::testing::Values(kPollmeter, kPollmeter500), ProgramName());

// --- A slow reader of a non-blocking standard output ----------------------------

class SlowReaderTest : public DisplayTest {};

TEST_F(SlowReaderTest, AFullNonBlockingStandardOutputIsWaitedOutAndNoLineIsCut) {
  ProgramRun run(kPollmeter.path, Sink::NonBlocking, displayName_);
  ASSERT_TRUE(run.nextLine(run.startedAt() + kStartUpAllowance)) << "no first report line";

  // The reader pauses with the pipe full: every period in the pause finds no
  // room, where a failed write would end the program with error 101.
  run.fillOutput();
  EXPECT_FALSE(run.waitExit(Clock::now() + 2s)) << "ended while its reader paused";

  // What the pipe held comes first (the fill may have come between two
  // report lines); then the program goes on with whole lines.
  std::size_t fillers = 0;
  std::size_t linesAfterFill = 0;
  const auto deadline = Clock::now() + 10s;
  while (linesAfterFill < 3) {
    const auto line = run.nextLine(deadline);
    ASSERT_TRUE(line) << "after " << fillers << " fillers and " << linesAfterFill << " report lines, "
                      << (run.outputEnded() ? "standard output ended" : "no line before the deadline");
    if (line->text == kFiller) {
      ++fillers;
      continue;
    }
    EXPECT_TRUE(matchesReportGrammar(line->text)) << line->text;
    linesAfterFill += fillers > 0;
  }

  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  const auto exited = run.waitExit(Clock::now() + 5s + std::chrono::milliseconds(static_cast<int>(kExitAllowanceMs)));
  ASSERT_TRUE(exited) << "still runs after SIGTERM";
  EXPECT_EQ(describeWaitStatus(exited->waitStatus), "exit status 0");
  const std::string beforeSummary = expectHeapSummaryAtEnd(run.errorOutput(Clock::now() + 5s));
  EXPECT_EQ(beforeSummary.find("Runtime error"), std::string::npos) << beforeSummary;
}

TEST_F(SlowReaderTest, AFullNonBlockingStandardErrorStillGetsTheWholeReport) {
  ProgramRun run(kPollmeter.path, Sink::DevFull, displayName_, /*fullErrors=*/true);
  ASSERT_GT(run.errorFillers(), 0u);
  // The first report line fails (error 101) within a period of start-up; the
  // report then finds standard error full until this reader comes back.
  ASSERT_NE(waitForWindowOf(run.pid(), run.startedAt() + kStartUpAllowance), 0u) << "no window";
  std::this_thread::sleep_for(1s);

  std::string errors = run.errorOutput(Clock::now() + 10s);
  const auto exited = run.waitExit(Clock::now() + 5s);
  ASSERT_TRUE(exited) << "still runs with standard output failing";
  EXPECT_EQ(describeWaitStatus(exited->waitStatus), "exit status 101");
  std::size_t fillers = 0;
  while (errors.starts_with(kFiller)) {
    errors.erase(0, kFiller.size());
    ++fillers;
  }
  EXPECT_EQ(fillers, run.errorFillers());
  const std::string report = expectHeapSummaryAtEnd(errors);
  EXPECT_TRUE(std::regex_search(report, std::regex("^Runtime error 101 at \\$[0-9A-F]{16}\n  at probe/report_line\\.cc:")))
      << report;
  EXPECT_TRUE(report.ends_with("\n\n")) << report;
}

}  // namespace
