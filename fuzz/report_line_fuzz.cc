// libFuzzer target of the report line: arbitrary drains, counter frequencies
// and event counts through writeReportLine, and arbitrary single-precision
// values through formatMilliseconds, each compared byte for byte with the
// independent exact-decimal model the unit tests use. A mismatch prints both
// texts and aborts, which libFuzzer reports with the input that caused it.
//
// Input: drain ticks (8 bytes), frequency (8), event count (4), a float's bits
// (4), and one byte each that shifts the ticks and the frequency right, so
// that every magnitude is reached; missing bytes read as 0.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "probe/probe_state.h"
#include "probe/report_line.h"
#include "probe/standard_output.h"
#include "tests/decimal_model.h"

namespace {

/// What the report line handed over, in place of standard output.
std::string written;

struct Input {
  std::int64_t ticks;
  std::int64_t frequency;
  std::int32_t events;
  std::uint32_t floatBits;
  std::uint8_t ticksShift;
  std::uint8_t frequencyShift;
};

Input decode(const std::uint8_t* data, std::size_t size) {
  unsigned char bytes[26] = {};
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  Input input{};
  std::memcpy(&input.ticks, bytes, 8);
  std::memcpy(&input.frequency, bytes + 8, 8);
  std::memcpy(&input.events, bytes + 16, 4);
  std::memcpy(&input.floatBits, bytes + 20, 4);
  input.ticksShift = bytes[24];
  input.frequencyShift = bytes[25];
  return input;
}

[[noreturn]] void mismatch(const char* what, const std::string& got, const std::string& model) {
  (void)std::fprintf(stderr, "%s differs from the model:\n  got   \"%s\"\n  model \"%s\"\n", what, got.c_str(),
               model.c_str());
  std::abort();
}

void checkMilliseconds(float milliseconds) {
  char text[kMillisecondsRoom];
  const std::string got(text, formatMilliseconds(text, milliseconds));
  std::string model;
  if (std::isnan(milliseconds))
    model = "nan";
  else if (std::isinf(milliseconds))
    model = milliseconds < 0 ? "-inf" : "inf";
  else
    model = modelMilliseconds(milliseconds);
  if (got != model) mismatch("formatMilliseconds", got, model);
}

void checkLine(std::int64_t ticks, std::int64_t frequency, std::int32_t events) {
  // The guarded failures end the process by design; they are tested apart.
  std::int64_t product = 0;
  if (frequency == 0 || __builtin_mul_overflow(ticks, 1000, &product)) return;
  probeState.drainTicks = ticks;
  probeState.counterFrequency = frequency;
  probeState.eventCount = events;
  written.clear();
  writeReportLine();
  const std::string model = modelReportLine(ticks, frequency, events);
  if (written != model) mismatch("writeReportLine", written, model);
}

}  // namespace

/// The write seam: takes every byte, as a healthy standard output does.
long writeStandardOutput(const char* bytes, std::size_t count) {
  written.append(bytes, count);
  return static_cast<long>(count);
}

void prepareStandardOutput() {}
// Never called: the seam above never fails with EAGAIN.
bool waitForStandardOutput() { return false; }
// A guard that stops a fuzz run still leaves its report.
void writeStandardError(std::string_view text) { (void)std::fwrite(text.data(), 1, text.size(), stderr); }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = decode(data, size);
  float milliseconds = 0;
  static_assert(sizeof milliseconds == sizeof input.floatBits);
  std::memcpy(&milliseconds, &input.floatBits, sizeof milliseconds);
  checkMilliseconds(milliseconds);
  checkLine(input.ticks >> (input.ticksShift % 64), input.frequency >> (input.frequencyShift % 64),
            input.events);
  return 0;
}
