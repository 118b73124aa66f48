#include "sweep/run.h"

#include <algorithm>
#include <csignal>

#include "formats/texts.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

/// How long a run waits for output in one go: the observer's beat.
constexpr milliseconds kBeat{10};

}  // namespace

void TailLines::feed(std::string_view text) {
  for (char c : text) {
    if (c == '\n') {
      if (!current_.empty() && current_.back() == '\r') current_.pop_back();
      done_.push_back(std::move(current_));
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
  if (all.size() > keep_) all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(keep_));
  return all;
}

bool RunOutcome::failed() const { return !end || endedEarly || killed || !endedAsAsked(); }

bool RunOutcome::endedAsAsked() const {
  if (!end) return false;
  if (end->exited) return end->code == 0;
  // SIGTERM's own end: that of a program without a handler, such as a shell
  // script that runs the probe without exec.
  return !endedEarly && end->code == SIGTERM;
}

std::string RunOutcome::problem(const RunLimits& limits) const {
  if (!end) return "did not start: " + startError;
  if (killed) return "did not end within " + secondsText(limits.grace) + " of the request to end: killed";
  if (endedEarly) return "ended before it was asked to, with " + end->describe();
  if (!endedAsAsked()) return "ended with " + end->describe();
  return {};
}

RunOutcome runProbe(ProcessLauncher& launcher, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const Placement& placement,
                    const RunLimits& limits, RunObserver& observer,
                    const std::function<void(std::string_view)>& output) {
  RunOutcome outcome;
  const Clock::time_point start = Clock::now();
  std::unique_ptr<ChildProcess> probe = launcher.start(argv, environment, placement, outcome.startError);
  if (!probe) return outcome;

  TailLines tail(RunOutcome::kTailLines);
  std::string out;
  std::string err;
  bool wrote = false;
  const auto msSinceStart = [&start] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto pass = [&] {
    probe->wait(kBeat, out, err);
    if (!out.empty()) {
      wrote = true;
      if (!outcome.firstLineMs && out.find('\n') != std::string::npos) outcome.firstLineMs = msSinceStart();
      output(out);
    }
    tail.feed(err);
    out.clear();
    err.clear();
    return probe->end();
  };

  std::optional<Clock::time_point> lengthFrom;
  std::optional<ProcessEnd> end;
  for (;;) {
    end = pass();
    if (end) {
      outcome.endedEarly = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (!lengthFrom && (wrote || now - start >= limits.startup)) lengthFrom = now;
    const auto measured = lengthFrom ? duration_cast<milliseconds>(now - *lengthFrom) : milliseconds{0};
    if (observer.interrupted()) {
      outcome.interrupted = true;
      break;
    }
    if (measured >= limits.length) break;
    observer.measuring(*probe, duration_cast<milliseconds>(now - start), limits.length - measured);
  }
  if (!end) {
    observer.measured(*probe);
    probe->requestEnd();
    const Clock::time_point deadline = Clock::now() + limits.grace;
    while (!(end = pass()) && Clock::now() < deadline) {
    }
    if (!end) {
      outcome.killed = true;
      probe->kill();
      while (!(end = pass())) {
      }
    }
  }
  outcome.end = end;
  outcome.elapsedMs = msSinceStart();
  outcome.standardErrorTail = tail.lines();
  return outcome;
}
