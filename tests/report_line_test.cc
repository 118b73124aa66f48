// Environment: none; the report's write goes to the recording fake.
#include "probe/report_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "probe/guards.h"
#include "probe/probe_state.h"
#include "tests/death_report.h"
#include "tests/decimal_model.h"
#include "tests/fake_system.h"
#include "tests/report_grammar.h"

namespace {

// The end of the text comes from what formatMilliseconds returns, not from a terminating null. The
// string copies the characters before the array goes out of scope.
std::string formatted(float milliseconds) {
  char text[kMillisecondsRoom];
  return {text, formatMilliseconds(text, milliseconds)};
}

// The value is first rounded to ten significant digits, ties to even, and then to three decimals,
// ties away from zero. So 1045593.3125 becomes 1045593.312 in the first step and stays so, where a
// single rounding away from zero would give .313. 0.0625 has few digits, passes the first step
// unchanged and becomes 0.063 in the second.
TEST(FormatMillisecondsTest, RoundsTheExactValueInTwoSteps) {
  const struct {
    float milliseconds;
    const char* text;
  } cases[] = {
      {0.0625F, "0.063"},          // an exact tie rounds away from zero
      {-0.0625F, "-0.063"},        //
      {0.0027F, "0.003"},          //
      {0.0006F, "0.001"},          //
      {0.0004F, "0.000"},          //
      {0.0F, "0.000"},             //
      {-0.0001F, "-0.000"},        // negative, even when it rounds to zero
      {9.9996F, "10.000"},         // the carry runs into a new digit
      {1.5F, "1.500"},             //
      {123.456F, "123.456"},       //
      {1045593.3125F, "1045593.312"},  // a tie at ten digits goes to even first
      {1016430.0625F, "1016430.062"},  //
      {100000.03125F, "100000.031"},   //
      {9.223372036854775807e18F, "9223372037000000000.000"},  // ten digits at most
      {3.4028234663852886e38F, "340282346600000000000000000000000000000.000"},
      {-3.4028234663852886e38F, "-340282346600000000000000000000000000000.000"},
      {1e-45F, "0.000"},           // the smallest subnormal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted(c.milliseconds), c.text) << "for " << c.milliseconds;
    // The model has to pass the same table, because the random test below takes its answers as the
    // truth.
    EXPECT_EQ(modelMilliseconds(c.milliseconds), c.text) << "model, for " << c.milliseconds;
  }
}

// These have no decimals to round, so they are checked apart; the random test leaves them out.
TEST(FormatMillisecondsTest, WritesNonFiniteValuesByName) {
  EXPECT_EQ(formatted(INFINITY), "inf");
  EXPECT_EQ(formatted(-INFINITY), "-inf");
  EXPECT_EQ(formatted(NAN), "nan");
}

TEST(FormatMillisecondsTest, AgreesWithTheExactDecimalModel) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937 random(20261216);
  // Without arguments the distribution covers the whole range of the type, so any 32-bit pattern
  // can come up.
  std::uniform_int_distribution<std::uint32_t> anyBits;
  std::uniform_real_distribution<float> drainRange(-100.0F, 100.0F);
  // Values just around a rounding edge at the third decimal.
  std::uniform_int_distribution<int> thousandths(-2'000'000, 2'000'000);
  std::uniform_int_distribution<int> ulps(-3, 3);
  for (int i = 0; i < 300'000; ++i) {
    float value = 0;
    // The three kinds of value take turns, about 100000 of each.
    switch (i % 3) {
      case 0:  // every magnitude and sign: a random bit pattern
        value = std::bit_cast<float>(anyBits(random));
        // Infinities and NaNs are passed over; continue goes on with the loop, not the switch.
        if (!std::isfinite(value)) continue;
        break;
      case 1:
        value = drainRange(random);
        break;
      default: {
        // Lands halfway between two thousandths: 62 gives 62.5 / 1000 = 0.0625. The conversion to
        // float may already move it slightly off the tie.
        value = static_cast<float>((thousandths(random) + 0.5) / 1000.0);
        // Moves up to three representable floats away from the edge, so that values just below, at
        // and just above it are met: a draw of -2 takes two steps down.
        for (int step = ulps(random); step != 0; step += (step < 0 ? 1 : -1))
          value = std::nextafter(value, step < 0 ? -INFINITY : INFINITY);
      }
    }
    const std::string text = formatted(value);
    // Stops at the first mismatch and prints the bit pattern, which identifies the float exactly
    // where a decimal might not.
    ASSERT_EQ(text, modelMilliseconds(value)) << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(value);
    ASSERT_LE(text.size(), kMillisecondsRoom);
  }
}

// ---------------------------------------------------------------------------
// The whole line, as written.

class WriteReportLineTest : public testing::Test {
 protected:
  void SetUp() override { fake::reset(); }

  // Gives the text written for one set of inputs, which writeReportLine takes from the global
  // probeState. The reset comes first, so that the recorded output holds this call's line and
  // nothing of an earlier one.
  static std::string lineFor(std::int64_t drainTicks, std::int64_t counterFrequency,
                             std::int32_t eventCount) {
    fake::reset();
    probeState.drainTicks = drainTicks;
    probeState.counterFrequency = counterFrequency;
    probeState.eventCount = eventCount;
    writeReportLine();
    return fake::output();
  }
};

constexpr std::int64_t kGigahertz = 1'000'000'000;
constexpr std::int64_t kTenMegahertz = 10'000'000;

// Sample and events are padded to five and three characters and simply grow beyond that. 12345
// ticks at 1 GHz are 0.012345 ms and print as 0.012. The row at 1 Hz has the largest tick count
// whose thousandfold still fits into 64 bits.
TEST_F(WriteReportLineTest, WritesTheExactBytesOfOneLine) {
  const std::string end = kLineEnd;
  const struct {
    std::int64_t ticks;
    std::int64_t frequency;
    std::int32_t events;
    std::string line;
  } cases[] = {
      {0, kGigahertz, 7, "time: 0.000ms | sample:     0 | events:  7" + end},
      {12345, kGigahertz, 999, "time: 0.012ms | sample: 12345 | events:999" + end},
      {123456, kGigahertz, 1000, "time: 0.123ms | sample: 123456 | events:1000" + end},
      {27, kTenMegahertz, 0, "time: 0.003ms | sample:    27 | events:  0" + end},
      {625, kTenMegahertz, 1, "time: 0.063ms | sample:   625 | events:  1" + end},
      {-1'500'000, kGigahertz, -5, "time: -1.500ms | sample: -1500000 | events: -5" + end},
      {-1, kGigahertz, -2147483647 - 1,
       "time: -0.000ms | sample:    -1 | events:-2147483648" + end},
      {9'223'372'036'854'775, 1, 2147483647,
       "time: 9223372037000000000.000ms | sample: 9223372036854775 | events:2147483647" + end},
      {3'000'000'000, kGigahertz, 12, "time: 3000.000ms | sample: 3000000000 | events: 12" + end},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineFor(c.ticks, c.frequency, c.events), c.line);
    EXPECT_EQ(modelReportLine(c.ticks, c.frequency, c.events), c.line) << "model";
    // Still refers to the lineFor call above, as the model writes nothing. One write per line
    // matters because separate pieces could be mixed with another writer's output.
    EXPECT_EQ(fake::written.size(), 1U) << "one write per line";
    EXPECT_TRUE(matchesReportGrammar(fake::output())) << fake::output();
  }
}

// 0.0625 is exact in single precision. 1000 / 3 is not, so the second case fixes how it is
// rounded: computed in double and narrowed to float once.
TEST_F(WriteReportLineTest, StoresTheSinglePrecisionMilliseconds) {
  lineFor(625, kTenMegahertz, 0);
  EXPECT_EQ(probeState.drainMilliseconds, 0.0625F);
  lineFor(1, 3, 0);
  EXPECT_EQ(probeState.drainMilliseconds, static_cast<float>(1000.0 / 3.0));
}

TEST_F(WriteReportLineTest, RetriesShortAndInterruptedWritesUntilTheLineIsOut) {
  // Each pair is the number of bytes accepted and the errno. Six bytes go out in two short writes
  // with an interruption after each; the last entry has room for more than the rest of the line.
  fake::script.writes = {{5, 0}, {0, EINTR}, {1, 0}, {0, EINTR}, {100, 0}};
  probeState.drainTicks = 625;
  probeState.counterFrequency = kTenMegahertz;
  writeReportLine();
  EXPECT_EQ(fake::output(), "time: 0.063ms | sample:   625 | events:  0" + std::string(kLineEnd));
  // Five writes and no wait: an interrupted write is tried again at once.
  EXPECT_EQ(fake::calls, "write write write write write");
}

TEST_F(WriteReportLineTest, WaitsOutAFullNonBlockingOutputAndWritesTheRest) {
  // Part of the line out, then a full pipe twice over before the rest fits.
  fake::script.writes = {{7, 0}, {0, EAGAIN}, {0, EAGAIN}, {100, 0}};
  probeState.drainTicks = 625;
  probeState.counterFrequency = kTenMegahertz;
  writeReportLine();
  EXPECT_EQ(fake::output(), "time: 0.063ms | sample:   625 | events:  0" + std::string(kLineEnd));
  // After EAGAIN the writer waits for room before it tries again, instead of spinning on the full
  // pipe.
  EXPECT_EQ(fake::calls, "write write wait write wait write");
}

// A write that accepts nothing and reports no error counts as a failure too, or the loop would
// never end. An output that is not open has a code of its own. The failed wait is scripted for
// each row but matters only where EAGAIN leads to one.
TEST_F(WriteReportLineTest, FailedWriteStopsWithTheOutputError) {
  const struct {
    const char* what;
    fake::Write answer;
    int code;
  } cases[] = {
      {"pipe reader gone", {0, EPIPE}, kWriteFault},
      {"device full", {0, ENOSPC}, kWriteFault},
      {"input/output error", {0, EIO}, kWriteFault},
      {"no progress", {0, 0}, kWriteFault},
      {"not open", {0, EBADF}, kOutputNotOpen},
      {"full, and the wait for room fails", {0, EAGAIN}, kWriteFault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake::reset();
    fake::script.writes = {{3, 0}, c.answer};  // fails after part of the line went out
    fake::script.waits = {false};
    probeState.counterFrequency = kGigahertz;
    // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run.
    // The address must be 16 upper-case hexadecimal digits.
    EXPECT_EXIT(writeReportLine(), testing::ExitedWithCode(c.code),
                reportMatches("^Runtime error " + std::to_string(c.code) + " at \\$[0-9A-F]{16}\n"));
  }
}

// The ticks are multiplied by 1000 before the division. 9223372036854776 is the first count whose
// product, 9223372036854776000, exceeds the 64-bit maximum of 9223372036854775807, so the program
// stops although the quotient would be small. The negative count passes the lower limit in the
// same way.
TEST_F(WriteReportLineTest, OverflowingMillisecondsStopWith215) {
  probeState.counterFrequency = kGigahertz;
  probeState.drainTicks = 9'223'372'036'854'776;
  EXPECT_EXIT(writeReportLine(), testing::ExitedWithCode(215),
              reportMatches("^Runtime error 215 at \\$"));
  probeState.drainTicks = -9'223'372'036'854'776;
  EXPECT_EXIT(writeReportLine(), testing::ExitedWithCode(215),
              reportMatches("^Runtime error 215 at \\$"));
}

// A frequency of zero must end the program with its own code, not print an infinite time.
TEST_F(WriteReportLineTest, ZeroCounterFrequencyStopsWith200) {
  probeState.counterFrequency = 0;
  EXPECT_EXIT(writeReportLine(), testing::ExitedWithCode(200),
              reportMatches("^Runtime error 200 at \\$"));
}

}  // namespace
