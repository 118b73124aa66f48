// Environment: none.
#include "model/frequency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

namespace {

// Copying into a std::string frees the result from the local buffer, which ends with this call.
std::string printed(std::int64_t ticks, std::int64_t frequency) {
  char room[48];
  return std::string(printedMilliseconds(ticks, frequency, room));
}

// Both ends of the range count, as 3'579'000 shows by being its own answer. Where several values
// share the highest power of ten, the lowest is expected: 1 to INT64_MAX holds nine multiples of
// 10^18 and gives the first, and INT64_MAX - 1 wins over INT64_MAX because neither divides by ten.
TEST(RoundestInTest, PicksTheMultipleOfTheHighestPowerOfTen) {
  const struct {
    std::int64_t low, high, roundest;
  } cases[] = {
      {1, 1, 1},
      {999'000'000, 1'001'000'000, 1'000'000'000},
      {9'990'001, 10'000'010, 10'000'000},
      {3'579'000, 3'579'999, 3'579'000},
      {3'579'001, 3'580'500, 3'580'000},
      {123'456'789, 123'456'789, 123'456'789},
      {INT64_MAX - 1, INT64_MAX, INT64_MAX - 1},
      {1, INT64_MAX, 1'000'000'000'000'000'000},
  };
  for (const auto& c : cases) EXPECT_EQ(roundestIn(c.low, c.high), c.roundest) << c.low << ".." << c.high;
}

/// Drains as a capture of `lines` lines at `frequency` Hz would print them.
FrequencyInference inferred(std::int64_t frequency, std::int64_t typicalTicks, int lines) {
  // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): a fixed seed keeps every failure reproducible
  std::mt19937_64 random(7);
  // A log-normal spread with mean parameter 0 has a median of 1, so typicalTicks is about the
  // median tick count, and roughly two thirds of the lines fall between 0.55 and 1.8 times it.
  std::lognormal_distribution<double> spread(0.0, 0.6);
  FrequencyInference inference;
  for (int i = 0; i < lines; ++i) {
    // The cast truncates towards zero, so adding 1 keeps every tick count at 1 or more.
    const auto ticks = static_cast<std::int64_t>(static_cast<double>(typicalTicks) * spread(random)) + 1;
    inference.observe(ticks, printed(ticks, frequency));
    // Checked after every line, so a failure names the first line that pushed the true frequency
    // out of the range.
    EXPECT_TRUE(inference.low() <= frequency && frequency <= inference.high()) << "line " << i << ", " << ticks;
  }
  return inference;
}

// The value decides, not the notation: 10000e-3 is a whole 10, while 1e-3 is refused. INT64_MAX is
// the last number taken.
TEST(ParseFrequencyTest, TakesWholeDecimalNumbersOnly) {
  const struct {
    const char* text;
    std::int64_t hz;       ///< 0: refused
    const char* refusal;   ///< the start of the message
  } cases[] = {
      {"1000000000", 1'000'000'000, ""},
      {"1e9", 1'000'000'000, ""},
      {"1E+9", 1'000'000'000, ""},
      {"2.5e6", 2'500'000, ""},
      {"10000e-3", 10, ""},
      {"0010", 10, ""},
      {"10.0", 10, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"0", 0, "the counter frequency is at least 1 Hz"},
      {"0.0e5", 0, "the counter frequency is at least 1 Hz"},
      {"1.5", 0, "not a whole number of Hz"},
      {"1e-3", 0, "not a whole number of Hz"},
      {"9223372036854775808", 0, "larger than any counter frequency"},
      {"1e19", 0, "larger than any counter frequency"},
      {"1e99999", 0, "not a number of Hz in decimal"},
      {"0x10", 0, "not a number of Hz in decimal"},
      {"-5", 0, "not a number of Hz in decimal"},
      {" 5", 0, "not a number of Hz in decimal"},
      {"5 Hz", 0, "not a number of Hz in decimal"},
      {"1e", 0, "not a number of Hz in decimal"},
      {".", 0, "not a number of Hz in decimal"},
      {"", 0, "not a number of Hz in decimal"},
      {"inf", 0, "not a number of Hz in decimal"},
  };
  for (const auto& c : cases) {
    std::string error;
    const std::optional<std::int64_t> hz = parseFrequency(c.text, error);
    // Zero can mark a refusal because 0 Hz is itself refused.
    if (c.hz == 0) {
      EXPECT_FALSE(hz) << c.text;
      EXPECT_TRUE(error.starts_with(c.refusal)) << c.text << ": " << error;
    } else {
      // An empty optional compares unequal to any number, so an unexpected refusal fails here
      // without being dereferenced.
      EXPECT_EQ(hz, c.hz) << c.text << ": " << error;
    }
  }
}

// Each row's typical line lasts about 0.012 ms, which three decimals show with only two
// significant digits. One line therefore leaves a wide range, and it takes many to single out the
// frequency.
TEST(FrequencyInferenceTest, FindsTheFrequencyOfTypicalCaptures) {
  const struct {
    std::int64_t frequency, typicalTicks;
  } cases[] = {
      {1'000'000'000, 12'000},  // Linux: nanoseconds
      {10'000'000, 120},        // Windows: 100 ns ticks
      {24'000'000, 300},        // an ARM generic timer
  };
  for (const auto& c : cases) {
    const FrequencyInference inference = inferred(c.frequency, c.typicalTicks, 2000);
    EXPECT_EQ(inference.answer(), c.frequency) << "between " << inference.low() << " and " << inference.high();
  }
}

TEST(FrequencyInferenceTest, EveryLineNarrowsTheRangeToItsOwn) {
  FrequencyInference inference;
  EXPECT_FALSE(inference.answer()) << "no line, no answer";
  inference.observe(12834, "0.013");
  // About 12834000/0.0135 Hz to 12834000/0.0125 Hz; the exact ends, where
  // the single-precision value crosses 0.0135 and 0.0125, were found with an
  // exact decimal model of the conversion apart from this code.
  EXPECT_EQ(inference.low(), 950'666'675);
  EXPECT_EQ(inference.high(), 1'026'720'022);
  // The only multiple of 10^9 between those two ends.
  EXPECT_EQ(inference.answer(), 1'000'000'000);
}

// In the first row, 25668 ticks in 0.013 ms need about 1.90 to 2.05 GHz, which does not overlap
// the 0.95 to 1.03 GHz of the line before. In the third, one tick in 2000 ms is 0.5 Hz.
TEST(FrequencyInferenceTest, SaysWhenNoFrequencyFits) {
  const struct {
    const char* what;
    std::int64_t ticksA;
    const char* msA;
    std::int64_t ticksB;
    const char* msB;
  } cases[] = {
      {"twice the ticks, the same time", 12834, "0.013", 25668, "0.013"},
      {"a negative time", 12834, "0.013", 100, "-0.000"},
      {"below 1 Hz", 1, "2000.000", 1, "2000.000"},
      {"ticks * 1000 beyond int64", 12834, "0.013", INT64_MAX / 10, "1.000"},
  };
  for (const auto& c : cases) {
    FrequencyInference inference;
    inference.observe(c.ticksA, c.msA);
    inference.observe(c.ticksB, c.msB);
    EXPECT_FALSE(inference.fits()) << c.what;
    EXPECT_FALSE(inference.answer()) << c.what;
  }
}

}  // namespace
