/*
 * Runs child processes for a measured time and judges how each ended. ProbeInRun is a small state
 * machine: measuring, then ending once the request to end is sent, then killed if the grace period
 * runs out, and done as soon as the process is seen to have ended or when it failed to start.
 * runProbesTogether starts them all and steps the unfinished ones in turn in a single loop;
 * runProbe is the same with a list of one. A step hands on output before it looks at the end or
 * the clock.
 */
#include "sweep/run.h"

#include <algorithm>
#include <iterator>
#include <csignal>

#include "formats/texts.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

/// How long a run waits for output in one go: the observer's beat.
constexpr milliseconds kBeat{10};

}  // namespace

// The text may stop anywhere in a line: `current_` carries the unfinished part over to the next
// call. Bytes of a line beyond kLongest are dropped up to its newline.
void TailLines::feed(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      if (!current_.empty() && current_.back() == '\r') current_.pop_back();
      done_.push_back(std::move(current_));
      // A moved-from string has an unspecified value, so it is cleared before the next line is
      // gathered.
      current_.clear();
      if (done_.size() > keep_) done_.erase(done_.begin());
    } else if (current_.size() < kLongest) {
      current_.push_back(c);
    }
  }
}

std::vector<std::string> TailLines::lines() const {
  std::vector<std::string> all = done_;
  if (!current_.empty()) all.push_back(current_);
  // The unfinished line counts towards the limit: with five kept lines and a partial one, the
  // oldest kept line goes.
  if (all.size() > keep_) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep_));
  return all;
}

// `interrupted` plays no part: a run cut short that then ended as asked has not failed.
bool RunOutcome::failed() const { return !end || endedEarly || killed || !endedAsAsked(); }

bool RunOutcome::endedAsAsked() const {
  if (!end) return false;
  // A status of 0 passes here even when the probe ended early; failed() and problem() test
  // `endedEarly` themselves.
  if (end->exited) return end->code == 0;
  // SIGTERM's own end: that of a program without a handler, such as a shell
  // script that runs the probe without exec.
  return !endedEarly && end->code == SIGTERM;
}

// Tests the same conditions as failed(), so it gives none exactly when that is false. The killed
// case comes before the general one, which would report only the signal.
std::optional<std::string> RunOutcome::problem(const RunLimits& limits) const {
  if (!end) return "did not start: " + startError;
  if (killed) return "did not end within " + secondsText(limits.grace) + " of the request to end: killed";
  if (endedEarly) return "ended before it was asked to, with " + end->describe();
  if (!endedAsAsked()) return "ended with " + end->describe();
  return std::nullopt;
}

namespace {

/// One probe as it runs, from its start to its end, a pass at a time: the
/// steps of runProbe, so that several can go at once.
class ProbeInRun {
 public:
  ProbeInRun(ProcessLauncher& launcher, const ProbeRequest& request, const RunLimits& limits)
      : request_(request), limits_(limits) {
    probe_ = launcher.start(request.argv, request.environment, request.placement, outcome_.startError);
    // Done at once, so that step() is not called on it: that would dereference the null `probe_`.
    if (!probe_) phase_ = Phase::kDone;
  }

  bool done() const { return phase_ == Phase::kDone; }

  /// One pass: waits at most a beat for its output, and moves on to the
  /// request to end, the kill or the end when it is time.
  void step() {
    const std::optional<ProcessEnd> end = pass();
    if (end) {
      // Read before finish() changes the phase. A process found ended while still measuring counts
      // as early, even if its length ran out during this same pass.
      outcome_.endedEarly = phase_ == Phase::kMeasuring;
      finish(end);
      return;
    }
    const Clock::time_point now = Clock::now();
    switch (phase_) {
      case Phase::kMeasuring: measure(now); break;
      case Phase::kEnding:
        if (now >= deadline_) {
          outcome_.killed = true;
          probe_->kill();
          phase_ = Phase::kKilled;
        }
        break;
      // After the kill there is nothing left to time; the passes go on until one sees the end.
      case Phase::kKilled:
      case Phase::kDone: break;
    }
  }

  RunOutcome outcome() && { return std::move(outcome_); }

 private:
  enum class Phase { kMeasuring, kEnding, kKilled, kDone };

  std::optional<ProcessEnd> pass() {
    probe_->wait(kBeat, out_, err_);
    if (!out_.empty()) {
      wrote_ = true;
      // Any output sets `wrote_`, but this waits for a newline: a line arriving in two pieces is
      // timed at the second.
      if (!outcome_.firstLineMs && out_.find('\n') != std::string::npos) outcome_.firstLineMs = msSinceStart();
      request_.output(out_);
    }
    tail_.feed(err_);
    out_.clear();
    err_.clear();
    return probe_->end();
  }

  double msSinceStart() const { return std::chrono::duration<double, std::milli>(Clock::now() - start_).count(); }

  void measure(Clock::time_point now) {
    // With the default limits, first output at 2 s means the request to end comes at about 12 s; a
    // silent probe gets it at about 20 s.
    if (!lengthFrom_ && (wrote_ || now - start_ >= limits_.startup)) lengthFrom_ = now;
    const auto measured = lengthFrom_ ? duration_cast<milliseconds>(now - *lengthFrom_) : milliseconds{0};
    RunObserver& observer = *request_.observer;
    if (observer.interrupted()) outcome_.interrupted = true;
    if (outcome_.interrupted || measured >= limits_.length) {
      // Called before the request to end, so that the observer can take its last reading before
      // the probe is told to stop.
      observer.measured(*probe_);
      probe_->requestEnd();
      // Reads the clock afresh, so that time spent in the observer does not shorten the grace
      // period.
      deadline_ = Clock::now() + limits_.grace;
      phase_ = Phase::kEnding;
      return;
    }
    observer.measuring(*probe_, duration_cast<milliseconds>(now - start_), limits_.length - measured);
  }

  void finish(const std::optional<ProcessEnd>& end) {
    outcome_.end = end;
    outcome_.elapsedMs = msSinceStart();
    outcome_.standardErrorTail = tail_.lines();
    phase_ = Phase::kDone;
  }

  // Held by reference, as are the limits: both must outlive this object.
  const ProbeRequest& request_;
  const RunLimits& limits_;
  RunOutcome outcome_;
  std::unique_ptr<ChildProcess> probe_;
  Phase phase_ = Phase::kMeasuring;
  TailLines tail_{RunOutcome::kTailLines};
  std::string out_;
  std::string err_;
  bool wrote_ = false;
  // Initialised before the constructor's body launches the probe, so the times include the launch.
  const Clock::time_point start_ = Clock::now();
  std::optional<Clock::time_point> lengthFrom_;
  Clock::time_point deadline_;
};

}  // namespace

std::vector<RunOutcome> runProbesTogether(ProcessLauncher& launcher, const std::vector<ProbeRequest>& probes,
                                          const RunLimits& limits) {
  std::vector<std::unique_ptr<ProbeInRun>> running;
  running.reserve(probes.size());
  std::transform(probes.begin(), probes.end(), std::back_inserter(running),
                 [&](const ProbeRequest& request) { return std::make_unique<ProbeInRun>(launcher, request, limits); });
  const auto allDone = [&running] {
    return std::all_of(running.begin(), running.end(), [](const auto& probe) { return probe->done(); });
  };
  // Each step may wait a full beat, so a round over three quiet probes can take about 30 ms. With
  // no probes the loop is skipped and the result is empty.
  while (!allDone())
    for (const std::unique_ptr<ProbeInRun>& probe : running)
      if (!probe->done()) probe->step();
  std::vector<RunOutcome> outcomes;
  outcomes.reserve(running.size());
  std::transform(running.begin(), running.end(), std::back_inserter(outcomes),
                 [](const std::unique_ptr<ProbeInRun>& probe) { return std::move(*probe).outcome(); });
  return outcomes;
}

RunOutcome runProbe(ProcessLauncher& launcher, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const Placement& placement,
                    const RunLimits& limits, RunObserver& observer,
                    const std::function<void(std::string_view)>& output) {
  // The temporary list lives until the end of this statement, which covers the references the run
  // keeps to it.
  return std::move(runProbesTogether(launcher, {{argv, environment, placement, &observer, output}}, limits).front());
}
