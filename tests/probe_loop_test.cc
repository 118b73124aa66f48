// Environment: none. The probe's own code runs against the scripted fake of
// SDL in tests/fake_system.cc: no window, no display, no real clock.
#include "probe/probe_loop.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "probe/guards.h"
#include "probe/heap_use.h"
#include "probe/report_line.h"
#include "tests/death_report.h"
#include "tests/fake_system.h"
#include "tests/report_grammar.h"

namespace {

using fake::event;
using fake::kEmpty;

// SDL's memory functions are replaced before SDL_Init, when SDL has
// allocated nothing yet. Every subsystem: SDL 2's SDL_INIT_EVERYTHING, or
// SDL 3's eight (0x1F230). The window untitled, centred (0x2FFF0000), 800 x
// 600 and shown: SDL_WINDOW_SHOWN in SDL 2, no flag at all in SDL 3.
constexpr const char* kStartUp =
#if POLLMETER_HEAP_SUMMARY
    "PrepareOutput SetMemoryFunctions "
#else
    "PrepareOutput "
#endif
#if POLLMETER_SDL3
    "Init(127536) CreateWindow(null,805240832,805240832,800,600,0) Frequency Ticks";
#else
    "Init(62001) CreateWindow(null,805240832,805240832,800,600,4) Frequency Ticks";
#endif
constexpr const char* kShutDown = "DestroyWindow Quit";

class ProbeLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::script.frequency = 10'000'000;
  }

  /// One pass's readings: the two counter values around its drain, its poll
  /// answers, and the tick value read after it.
  static void scriptPass(std::uint64_t drainStart, std::uint64_t drainStop,
                         std::vector<fake::Poll> polls, std::uint64_t ticks) {
    fake::script.counters.push_back(drainStart);
    fake::script.counters.push_back(drainStop);
    fake::script.polls.insert(fake::script.polls.end(), polls.begin(), polls.end());
    fake::script.ticks.push_back(ticks);
  }

  /// The lines written, each checked against the report grammar and each
  /// handed over in a write of its own.
  static std::vector<std::string> reportLines() {
    std::vector<std::string> lines;
    for (const std::string& piece : fake::written) {
      EXPECT_TRUE(matchesReportGrammar(piece)) << piece;
      lines.push_back(piece);
    }
    return lines;
  }

  static std::string line(const char* milliseconds, const char* ticks, const char* events) {
    return std::string("time: ") + milliseconds + "ms | sample: " + ticks + " | events:" + events +
           kLineEnd;
  }
};

TEST_F(ProbeLoopTest, StartsUpDrainsAndShutsDownInOrder) {
  fake::script.ticks = {0};
  scriptPass(1000, 1500, {event(kSdlQuitEvent), kEmpty}, 100);
  runProbe();
  EXPECT_EQ(fake::calls, std::string(kStartUp) + " Counter Poll=1 Poll=0 Counter Ticks " + kShutDown);
  // The quit event is counted, but its pass stayed in the start-up period:
  // nothing is reported.
  EXPECT_EQ(probeState.eventCount, 1);
  EXPECT_EQ(probeState.drainTicks, 500);
  EXPECT_TRUE(reportLines().empty());
}

TEST_F(ProbeLoopTest, FirstReportCountsEveryEventSinceStartUp) {
  fake::script.ticks = {240};  // period 0
  scriptPass(10, 20, {event(fake::kKeyDown), event(fake::kMouseMotion), kEmpty}, 249);
  scriptPass(30, 655, {event(fake::kKeyUp), kEmpty}, 250);  // period 1: reports
  scriptPass(700, 710, {event(kSdlQuitEvent), kEmpty}, 260);
  runProbe();
  EXPECT_EQ(reportLines(), std::vector{line("0.063", "  625", "  3")});
}

TEST_F(ProbeLoopTest, ReportsOnlyTheDrainOfThePassThatSawTheNewPeriod) {
  fake::script.ticks = {0};
  scriptPass(0, 50, {event(fake::kKeyDown), event(fake::kKeyUp), kEmpty}, 100);
  scriptPass(100, 170, {kEmpty}, 250);  // reports the two events, and its own drain
  scriptPass(200, 1199, {kEmpty}, 300);
  scriptPass(1300, 1380, {kEmpty}, 500);  // a period with no events
  scriptPass(1400, 1410, {kEmpty}, 600);
  scriptPass(1500, 1520, {event(kSdlQuitEvent), kEmpty}, 750);  // the quit event is reported
  runProbe();
  EXPECT_EQ(reportLines(), (std::vector{line("0.007", "   70", "  2"), line("0.008", "   80", "  0"),
                                        line("0.002", "   20", "  1")}));
}

TEST_F(ProbeLoopTest, PassAcrossSeveralPeriodsGivesOneReport) {
  fake::script.ticks = {0};
  scriptPass(0, 6'000'000, {kEmpty}, 600);  // from period 0 to period 2
  scriptPass(6'000'100, 6'000'110, {event(kSdlQuitEvent), kEmpty}, 700);
  runProbe();
  EXPECT_EQ(reportLines(), std::vector{line("600.000", "6000000", "  0")});
}

TEST_F(ProbeLoopTest, EventsAfterTheQuitEventAreCountedAndThatPassIsTheLast) {
  fake::script.ticks = {0};
  scriptPass(0, 40, {event(kSdlQuitEvent), event(fake::kKeyDown), event(fake::kKeyDown), kEmpty}, 250);
  runProbe();
  EXPECT_EQ(fake::calls, std::string(kStartUp) +
                             " Counter Poll=1 Poll=1 Poll=1 Poll=0 Counter Ticks write " + kShutDown);
  EXPECT_EQ(reportLines(), std::vector{line("0.004", "   40", "  3")});
}

#if !POLLMETER_SDL3
// SDL 2's SDL_PollEvent returns an int; SDL 3's a bool, which has no other answers.
TEST_F(ProbeLoopTest, DrainEndsOnAnyPollAnswerOtherThanOne) {
  for (const int answer : {0, -1, 2, std::numeric_limits<int>::min()}) {
    SCOPED_TRACE(answer);
    SetUp();
    fake::script.ticks = {0};
    scriptPass(0, 10, {event(fake::kKeyDown), fake::returns(answer)}, 0);
    scriptPass(20, 30, {event(kSdlQuitEvent), kEmpty}, 250);
    runProbe();
    const std::string answered = "Poll=" + std::to_string(answer);
    EXPECT_NE(fake::calls.find("Poll=1 " + answered + " Counter"), std::string::npos) << fake::calls;
    EXPECT_EQ(reportLines(), std::vector{line("0.001", "   10", "  2")});
  }
}
#endif

#if POLLMETER_HEAP_SUMMARY
// Once start-up is over, passes allocate nothing, those that report included:
// neither the probe's own operator new nor SDL's allocator is called.
TEST_F(ProbeLoopTest, PassesAllocateNothingOnceTheLoopRuns) {
  constexpr int kPasses = 400;
  fake::script.ticks = {0};
  for (std::uint64_t pass = 0; pass < kPasses; ++pass)
    scriptPass(pass * 100, pass * 100 + 40 + pass % 7,
               {event(fake::kKeyDown), event(fake::kMouseMotion), kEmpty}, pass * 60);
  fake::script.silent = true;  // the fake's own records would allocate
  startProbe();
  const HeapUse before = readHeapUse();
  for (int pass = 0; pass < kPasses; ++pass) runPass();
  const HeapUse after = readHeapUse();
  fake::script.silent = false;
  stopProbe();

  EXPECT_EQ(after.allocatedBlocks, before.allocatedBlocks);
  EXPECT_EQ(after.allocatedBytes, before.allocatedBytes);
  EXPECT_GE(fake::silentWrites, kPasses / 5) << "the passes should have reported";
}
#endif

// Paced programs wait after every pass, after its report and before the quit
// check; the free-running program never waits.
TEST_F(ProbeLoopTest, PacingStepEndsEveryPass) {
  const struct {
    void (*run)();
    const char* delay;
  } programs[] = {{&runProbe, ""}, {&runProbe<500>, " Delay(500)"}, {&runProbe<1000>, " Delay(1000)"}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.delay);
    SetUp();
    fake::script.ticks = {0};
    scriptPass(0, 10, {kEmpty}, 100);
    scriptPass(20, 30, {event(kSdlQuitEvent), kEmpty}, 600);
    program.run();
    EXPECT_EQ(fake::calls, std::string(kStartUp) + " Counter Poll=0 Counter Ticks" + program.delay +
                               " Counter Poll=1 Poll=0 Counter Ticks write" + program.delay + " " +
                               kShutDown);
  }
}

TEST_F(ProbeLoopTest, GuardFailuresStopTheLoop) {
  constexpr std::uint64_t kAboveSigned64 = 0x8000'0000'0000'0000;
  const struct {
    const char* what;
    void (*arrange)();
    int code;
  } cases[] = {
      {"counter frequency above the signed maximum",
       [] { fake::script.frequency = kAboveSigned64; }, kRangeError},
      {"counter above the signed maximum before the drain",
       [] { scriptPass(kAboveSigned64, 0, {kEmpty}, 0); }, kRangeError},
      {"counter above the signed maximum after the drain",
       [] { scriptPass(0, kAboveSigned64, {kEmpty}, 0); }, kRangeError},
      {"drain times 1000 overflows",
       [] { scriptPass(0, 9'223'372'036'854'776, {kEmpty}, 250); }, kArithmeticOverflow},
      {"one event past 2147483647",
       [] {
         probeState.eventCount = std::numeric_limits<std::int32_t>::max();
         scriptPass(0, 10, {event(fake::kKeyDown), kEmpty}, 0);
       },
       kRangeError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fake::script.ticks = {0};
    c.arrange();
    EXPECT_EXIT(runProbe(), testing::ExitedWithCode(c.code),
                reportMatches("^Runtime error " + std::to_string(c.code) +
                              " at \\$[0-9A-F]{16}\n  at probe/"));
  }
}

}  // namespace
