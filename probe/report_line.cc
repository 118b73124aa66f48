#include "probe/report_line.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "probe/guards.h"
#include "probe/probe_state.h"
#include "probe/standard_output.h"
#include "report/append_text.h"

namespace {

/// The line is built here and handed over whole; static, so a report
/// allocates nothing.
char reportBuffer[kOutputBufferSize];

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

void writeReportLine() {
  const std::int64_t product = guardedMul64(probeState.drainTicks, 1000);
  if (probeState.counterFrequency == 0) [[unlikely]]
    raiseRunTimeError(kDivisionByZero);
  probeState.drainMilliseconds = millisecondsOf(product, probeState.counterFrequency);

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
