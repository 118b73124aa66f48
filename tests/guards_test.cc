// Environment: none; runs anywhere. Failures are checked as death tests.
#include "probe/guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>
#include <string>

#ifndef _WIN32
#include <dlfcn.h>
#endif

#include "tests/death_report.h"
#include "tests/heap_summary_grammar.h"

namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin32 = std::numeric_limits<std::int32_t>::min();
/// The largest drain whose thousandfold still fits in signed 64-bit.
constexpr std::int64_t kLargestMilliDrain = kMax64 / 1000;

/// One boundary case: the operation either returns `result` or stops the
/// program with `code` (when `code` is not 0).
struct GuardCase {
  const char* what;
  std::function<std::int64_t()> operation;
  std::int64_t result;
  int code;
};

void checkCases(const std::vector<GuardCase>& cases) {
  for (const GuardCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.code == 0) {
      EXPECT_EQ(c.operation(), c.result);
    } else {
      const std::string firstLine =
          "^Runtime error " + std::to_string(c.code) + " at \\$[0-9A-F]{16}\n";
      EXPECT_EXIT(c.operation(), testing::ExitedWithCode(c.code), reportMatches(firstLine));
    }
  }
}

TEST(GuardsTest, ToSigned64StopsAboveTheSignedMaximum) {
  checkCases({
      {"0", [] { return toSigned64(0); }, 0, 0},
      {"max", [] { return toSigned64(0x7FFF'FFFF'FFFF'FFFF); }, kMax64, 0},
      {"max + 1", [] { return toSigned64(0x8000'0000'0000'0000); }, 0, 201},
      {"unsigned max", [] { return toSigned64(~std::uint64_t{0}); }, 0, 201},
  });
}

TEST(GuardsTest, NarrowToInt32StopsOutsideTheSigned32BitRange) {
  checkCases({
      {"max", [] { return std::int64_t{narrowToInt32(kMax32)}; }, kMax32, 0},
      {"max + 1", [] { return std::int64_t{narrowToInt32(kMax32 + 1)}; }, 0, 201},
      {"min", [] { return std::int64_t{narrowToInt32(kMin32)}; }, kMin32, 0},
      {"min - 1", [] { return std::int64_t{narrowToInt32(kMin32 - 1)}; }, 0, 201},
      {"64-bit max", [] { return std::int64_t{narrowToInt32(kMax64)}; }, 0, 201},
  });
}

TEST(GuardsTest, GuardedAdd64StopsWhenTheSumDoesNotFit) {
  checkCases({
      {"max + 0", [] { return guardedAdd64(kMax64, 0); }, kMax64, 0},
      {"max + 1", [] { return guardedAdd64(kMax64, 1); }, 0, 215},
      {"min + -1", [] { return guardedAdd64(kMin64, -1); }, 0, 215},
      {"min + max", [] { return guardedAdd64(kMin64, kMax64); }, -1, 0},
      {"32-bit max + 1", [] { return guardedAdd64(kMax32, 1); }, kMax32 + 1, 0},
  });
}

TEST(GuardsTest, GuardedSub64StopsWhenTheDifferenceDoesNotFit) {
  checkCases({
      {"-1 - min", [] { return guardedSub64(-1, kMin64); }, kMax64, 0},
      {"0 - min", [] { return guardedSub64(0, kMin64); }, 0, 215},
      {"min - 1", [] { return guardedSub64(kMin64, 1); }, 0, 215},
      {"0 - max", [] { return guardedSub64(0, kMax64); }, -kMax64, 0},
      {"max - -1", [] { return guardedSub64(kMax64, -1); }, 0, 215},
  });
}

TEST(GuardsTest, GuardedMul64StopsWhenTheProductDoesNotFit) {
  checkCases({
      {"largest drain", [] { return guardedMul64(kLargestMilliDrain, 1000); },
       kLargestMilliDrain * 1000, 0},
      {"largest drain + 1", [] { return guardedMul64(kLargestMilliDrain + 1, 1000); }, 0, 215},
      {"most negative drain", [] { return guardedMul64(-kLargestMilliDrain, 1000); },
       -kLargestMilliDrain * 1000, 0},
      {"most negative drain - 1", [] { return guardedMul64(-kLargestMilliDrain - 1, 1000); }, 0,
       215},
      {"min * -1", [] { return guardedMul64(kMin64, -1); }, 0, 215},
      {"min * 1", [] { return guardedMul64(kMin64, 1); }, kMin64, 0},
      // Every sign combination at its bound, and zero beside the extremes.
      {"-1 * min", [] { return guardedMul64(-1, kMin64); }, 0, 215},
      {"max * -1", [] { return guardedMul64(kMax64, -1); }, -kMax64, 0},
      {"2 * min/2", [] { return guardedMul64(2, kMin64 / 2); }, kMin64, 0},
      {"-2 * min/2", [] { return guardedMul64(-2, kMin64 / 2); }, 0, 215},
      {"min/2 * -2", [] { return guardedMul64(kMin64 / 2, -2); }, 0, 215},
      {"largest negative square", [] { return guardedMul64(-3037000499, -3037000499); },
       9223372030926249001, 0},
      {"next negative square", [] { return guardedMul64(-3037000500, -3037000500); }, 0, 215},
      {"0 * min", [] { return guardedMul64(0, kMin64); }, 0, 0},
      {"max * 0", [] { return guardedMul64(kMax64, 0); }, 0, 0},
  });
}

TEST(GuardsTest, CheckOutputRaisesThePendingOutputError) {
  outputStatus = 0;
  checkOutput();  // returns: all is well
  EXPECT_EQ(outputStatus, 0);

  for (const std::uint16_t code : {kWriteFault, kOutputNotOpen}) {
    outputStatus = code;
    EXPECT_EXIT(checkOutput(), testing::ExitedWithCode(code),
                reportMatches("^Runtime error 10[13] at \\$"));
    outputStatus = 0;
  }
}

// The whole report: the first line, the guard's own file and line, one line
// per caller, and an empty line; the address lies in this program's code.
// That the heap-use summary follows is checked in heap_use_test.cc.
TEST(GuardsTest, ReportLocatesTheFailedGuardAndTracesItsCallers) {
  const int guardLine = __LINE__ + 1;
  const auto failingGuard = [] { return toSigned64(~std::uint64_t{0}); };

#ifdef _WIN32
  // A death test on Windows runs in a new process, so the address cannot be
  // checked here; each caller names its module instead, this program first
  // (probe_tests.exe, or probe_tests_sdl3.exe for SDL 3).
  const std::string shape = "^Runtime error 201 at \\$[0-9A-F]{16}\n"
                            "  at tests/guards_test.cc:" + std::to_string(guardLine) +
                            " in [^\n]*\n"
                            "  called from \\$[0-9A-F]{16} probe_tests(_sdl3)?\\.exe\\+0x[0-9a-f]+\n"
                            "(  called from \\$[0-9A-F]{16}[^\n]*\n)*\n"
                            "(" + kHeapSummaryPattern + ")?$";
  EXPECT_EXIT(failingGuard(), testing::ExitedWithCode(201), reportMatches(shape));
#else
  const std::string shape = "^Runtime error 201 at \\$([0-9A-F]{16})\n"
                            "  at tests/guards_test.cc:" + std::to_string(guardLine) +
                            " in [^\n]*\n(  called from [^\n]+\n)+\n"
                            // then the heap-use summary, unless the process
                            // has written it already
                            "(" + kHeapSummaryPattern + ")?$";
  const auto inThisProgram = [shape](const std::string& report) {
    std::smatch match;
    if (!std::regex_match(report, match, std::regex(shape))) return false;
    // Death tests fork, so the child's addresses are this process's too.
    const auto address = static_cast<std::uintptr_t>(std::stoull(match[1], nullptr, 16));
    Dl_info failed{};
    Dl_info self{};
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the address is only looked up, never followed
    return dladdr(reinterpret_cast<void*>(address), &failed) != 0 &&
           dladdr(reinterpret_cast<void*>(&checkCases), &self) != 0 &&
           failed.dli_fbase == self.dli_fbase;
  };
  EXPECT_EXIT(failingGuard(), testing::ExitedWithCode(201), testing::Truly(inThisProgram));
#endif
}

}  // namespace
