#include "probe/report_line.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "probe/guards.h"
#include "probe/probe_state.h"
#include "probe/standard_output.h"

namespace {

/// The line is built here and handed over whole; static, so a report
/// allocates nothing.
char reportBuffer[kOutputBufferSize];

char* appendText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

/// `value` in decimal, right-aligned with spaces in a field of `width`; a
/// longer number grows the field and is never cut.
char* appendInteger(char* out, std::int64_t value, std::size_t width) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto length = static_cast<std::size_t>(end - digits);
  if (length < width) {
    std::memset(out, ' ', width - length);
    out += width - length;
  }
  return appendText(out, {digits, length});
}

/// Hands the line to standard output, retrying interrupted and short writes
/// and waiting out a full non-blocking descriptor until every byte is out; a
/// failure is left in outputStatus.
void handOver(const char* bytes, std::size_t count) {
  while (count > 0) {
    const long written = writeStandardOutput(bytes, count);
    if (written > 0) {
      bytes += written;
      count -= static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // Someone else set the descriptor non-blocking and its reader is slow,
    // not gone: the rest of the line goes out once there is room.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitForStandardOutput()) continue;
    // A write that takes nothing without an error would never finish.
    outputStatus = (written < 0 && errno == EBADF) ? kOutputNotOpen : kWriteFault;
    return;
  }
}

// The longest line: both literals around the numbers, the widest
// milliseconds, a 20-character tick count and an 11-character event count.
static_assert(6 + kMillisecondsRoom + 13 + 20 + 10 + 11 + sizeof kLineEnd < kOutputBufferSize);

}  // namespace

char* formatMilliseconds(char* out, float milliseconds) {
  const double exact = milliseconds;  // widening is exact
  if (std::isnan(exact)) return appendText(out, "nan");
  if (exact < 0) *out++ = '-';
  if (std::isinf(exact)) return appendText(out, "inf");

  // Step 1: ten significant digits of the exact binary value, ties to even,
  // as "d.ddddddddde+XX".
  char scientific[32];
  const char* scientificEnd = std::to_chars(scientific, scientific + sizeof scientific,
                                            std::fabs(exact), std::chars_format::scientific, 9)
                                  .ptr;
  int exponent = 0;
  const char* exponentText = scientific + 12 + (scientific[12] == '+' ? 1 : 0);
  std::from_chars(exponentText, scientificEnd, exponent);

  // digits[0] is a guard digit that takes a carry out of the leading digit;
  // digits[j] stands at the decimal place 10^(exponent + 1 - j).
  char digits[11];
  digits[0] = '0';
  digits[1] = scientific[0];
  std::memcpy(digits + 2, scientific + 2, 9);

  // Step 2: round at the third decimal, ties away from zero, which needs only
  // the first digit dropped.
  const int roundingIndex = exponent + 5;
  if (roundingIndex <= 0) {
    std::memset(digits, '0', sizeof digits);
  } else if (roundingIndex <= 10) {
    const bool roundUp = digits[roundingIndex] >= '5';
    std::memset(digits + roundingIndex, '0', sizeof digits - static_cast<std::size_t>(roundingIndex));
    for (int j = roundingIndex - 1; roundUp && j >= 0; --j) {
      if (digits[j] != '9') {
        ++digits[j];
        break;
      }
      digits[j] = '0';
    }
  }

  // Places 10^p from the highest non-zero one (at least 10^0) down to 10^-3.
  auto digitAt = [&](int place) {
    const int j = exponent + 1 - place;
    return (j >= 0 && j <= 10) ? digits[j] : '0';
  };
  int place = std::max(exponent + 1, 0);
  while (place > 0 && digitAt(place) == '0') --place;
  for (; place >= 0; --place) *out++ = digitAt(place);
  *out++ = '.';
  for (place = -1; place >= -3; --place) *out++ = digitAt(place);
  return out;
}

void writeReportLine() {
  const std::int64_t product = guardedMul64(probeState.drainTicks, 1000);
  if (probeState.counterFrequency == 0) [[unlikely]]
    raiseRunTimeError(kDivisionByZero);
  probeState.drainMilliseconds = static_cast<float>(static_cast<double>(product) /
                                                    static_cast<double>(probeState.counterFrequency));

  char* end = reportBuffer;
  end = appendText(end, "time: ");
  end = formatMilliseconds(end, probeState.drainMilliseconds);
  end = appendText(end, "ms | sample: ");
  end = appendInteger(end, probeState.drainTicks, 5);
  end = appendText(end, " | events:");
  end = appendInteger(end, probeState.eventCount, 3);
  end = appendText(end, kLineEnd);
  // The pieces only gather in the buffer, so the hand-over is the one place
  // where a write error can show.
  handOver(reportBuffer, static_cast<std::size_t>(end - reportBuffer));
  checkOutput();
}
