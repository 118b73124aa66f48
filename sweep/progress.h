// The sweep's one progress line on standard error: where the plan is (the
// round, the run, the variant), about how long the whole sweep has left, and
// the p50 of the last run that gave one. Redrawn in place on a terminal;
// nothing at all elsewhere, so that a log or a pipe gets only the sweep's
// own lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

/// Where a run stands in the plan, as the line names it.
struct ProgressStep {
  std::size_t run = 0;       ///< 0-based, among the plan's runs
  std::size_t round = 0;     ///< 0-based, among the rounds of its kind
  std::size_t rounds = 0;    ///< the rounds of its kind: warm-up or counted
  bool warmup = false;
  std::string variant;
  /// In a duet, the baseline that `variant` runs beside: the step is the
  /// duet, and its p50 `variant`'s.
  std::optional<std::string> beside;
};

/// The estimate of the time a sweep has left, in ms: the runs to come at the
/// mean wall time of those done (start-up and end included), less what the
/// current one has taken; before any has ended, each run at `length` plus
/// `allowance`, the start-up and end that a run takes beyond its length.
std::chrono::milliseconds sweepTimeLeft(std::size_t runs, std::size_t done, std::chrono::milliseconds doneTime,
                                        std::chrono::milliseconds currentTime, std::chrono::milliseconds length,
                                        std::chrono::milliseconds allowance);

/// "2 min 05 s", "45 s", "1 h 02 min": a time left, to the second.
std::string timeLeftText(std::chrono::milliseconds time);

/// The progress line's text, without the program's name.
std::string progressText(const ProgressStep& step, std::size_t runs, std::chrono::milliseconds left,
                         const std::optional<std::string>& lastResult);

class SweepProgress {
 public:
  /// `runs` runs of `length` each; nothing is drawn unless `enabled`.
  SweepProgress(bool enabled, std::FILE* err, std::size_t runs, std::chrono::milliseconds length);
  SweepProgress(const SweepProgress&) = delete;
  SweepProgress& operator=(const SweepProgress&) = delete;
  ~SweepProgress() { clear(); }

  /// A run starts: it is the one the line names until the next.
  void starting(ProgressStep step);
  /// Every few ms while the run goes; redraws at most once a second, or
  /// when the text changes otherwise.
  void measuring();
  /// The run ended; `p50` its drain's p50 in ms when it gave figures.
  void ended(std::optional<double> p50);
  /// Takes the line off the terminal, so that other text starts a clean line.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  void draw();

  bool enabled_;
  std::FILE* err_;
  std::size_t runs_;
  std::chrono::milliseconds length_;
  ProgressStep step_;
  std::size_t done_ = 0;
  Clock::duration doneTime_{};
  Clock::time_point runStart_ = Clock::now();
  std::optional<std::string> lastResult_;
  std::string shown_;
  Clock::time_point drawnAt_{};
};
