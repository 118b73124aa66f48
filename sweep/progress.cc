/*
 * Estimates the time a sweep has left and keeps one terminal line showing it. A caller brackets a
 * run with starting() and ended(), calling measuring() in between; the first sets the run's start
 * time, the last adds its duration to the total that later estimates average. Drawing passes these
 * through sweepTimeLeft() and progressText(), then cuts the result to the terminal's width. The
 * text last written is kept, so that an identical line is not rewritten and clear() knows whether
 * there is one to erase.
 */
#include "sweep/progress.h"

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "formats/texts.h"
#include "model/printable.h"

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

/// How often the line is redrawn while nothing but the time changes.
constexpr milliseconds kRedrawEvery{1000};

/// The columns of the terminal `stream` writes to; none when not known. A
/// line as wide wraps, and the carriage return then redraws only its end.
std::optional<std::size_t> terminalColumns(std::FILE* stream) {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return std::nullopt;
  // Right is the last visible column, not one past it, hence the 1: a window from 0 to 79 has 80
  // columns.
  return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
#endif
}

std::string counted(long long whole, const char* unit, long long part, const char* partUnit) {
  char text[64];
  (void)std::snprintf(text, sizeof text, "%lld %s %02lld %s", whole, unit, part, partUnit);
  return text;
}

}  // namespace

milliseconds sweepTimeLeft(std::size_t runs, std::size_t done, milliseconds doneTime, milliseconds currentTime,
                           milliseconds length, milliseconds allowance) {
  if (done >= runs) return milliseconds{0};
  using Count = milliseconds::rep;
  const milliseconds perRun = done == 0 ? length + allowance : doneTime / static_cast<Count>(done);
  // Capped at the mean, so an overlong run cannot eat into the time of those after it. With 10
  // runs, 4 done in 40 s and 3 s into the fifth: 10 s * 6 - 3 s = 57 s; however long the fifth
  // takes, 50 s stay.
  const milliseconds current = std::min(currentTime, perRun);
  return perRun * static_cast<Count>(runs - done) - current;
}

std::string timeLeftText(milliseconds time) {
  // Rounds up, so 1 ms still reads "1 s", and 59001 ms becomes 60 and reads "1 min 00 s". Negative
  // times count as 0.
  const long long seconds = (std::max<long long>(time.count(), 0) + 999) / 1000;
  if (seconds < 60) return std::to_string(seconds) + " s";
  if (seconds < 3600) return counted(seconds / 60, "min", seconds % 60, "s");
  return counted(seconds / 3600, "h", seconds / 60 % 60, "min");
}

std::string progressText(const ProgressStep& step, std::size_t runs, milliseconds left,
                         const std::optional<std::string>& lastResult) {
  std::string text = (step.warmup ? "warm-up " : "round ") + std::to_string(step.round + 1) + " of " +
                     std::to_string(step.rounds) + (step.beside ? ", duet " : ", run ") +
                     std::to_string(step.run + 1) + " of " + std::to_string(runs) + " (" + step.variant +
                     (step.beside ? " with " + *step.beside : std::string()) + "), " + timeLeftText(left) + " left";
  if (lastResult) text += "; last: " + *lastResult;
  return text;
}

SweepProgress::SweepProgress(bool enabled, std::FILE* err, std::size_t runs, milliseconds length)
    : enabled_(enabled), err_(err), runs_(runs), length_(length) {}

void SweepProgress::starting(ProgressStep step) {
  step_ = std::move(step);
  runStart_ = Clock::now();
  draw();
}

void SweepProgress::measuring() {
  if (Clock::now() - drawnAt_ >= kRedrawEvery) draw();
}

void SweepProgress::ended(std::optional<double> p50) {
  ++done_;
  doneTime_ += Clock::now() - runStart_;
  // A run without a p50 leaves the earlier result on the line.
  if (p50) lastResult_ = step_.variant + " p50 " + fourDigits(*p50) + " ms";
}

void SweepProgress::clear() {
  // When drawing is disabled shown_ stays empty, so the destructor writes nothing.
  if (shown_.empty()) return;
  (void)std::fputs("\r\x1b[K", err_);
  (void)std::fflush(err_);
  shown_.clear();
}

void SweepProgress::draw() {
  if (!enabled_) return;
  // A run's start-up and end, beyond its length, until runs have shown theirs.
  constexpr milliseconds kAllowance{1500};
  const milliseconds left = sweepTimeLeft(runs_, done_, duration_cast<milliseconds>(doneTime_),
                                          duration_cast<milliseconds>(Clock::now() - runStart_), length_, kAllowance);
  std::string text = "pollmeter-sweep: " + printable(progressText(step_, runs_, left, lastResult_));
  if (const std::optional<std::size_t> columns = terminalColumns(err_); columns && text.size() >= *columns)
    text.resize(*columns - 1);
  // Set even when the text turns out unchanged, so measuring() waits a full interval before it
  // tries again.
  drawnAt_ = Clock::now();
  if (text == shown_) return;
  (void)std::fprintf(err_, "\r%s\x1b[K", text.c_str());
  (void)std::fflush(err_);
  shown_ = text;
}
