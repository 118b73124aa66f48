// One run of the probe: started with a variant's environment, its report
// lines handed on as they come, ended after its time as a user would end it,
// and how it ended judged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/process.h"

/// The times of a run. Its length counts from its first output, so that
/// a start-up slowed by a loaded machine takes nothing from it; a probe that
/// writes nothing within the start-up allowance has its length counted from
/// the allowance's end.
struct RunLimits {
  std::chrono::milliseconds length{10'000};   ///< from the first output to the request to end
  std::chrono::milliseconds grace{5'000};     ///< from that request to SIGKILL
  std::chrono::milliseconds startup{10'000};  ///< from the start to the first output, at most
};

/// What a run asks of its surroundings while it goes.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  /// Called every few ms while the probe runs, `elapsed` from its start,
  /// `left` of its length (all of it until its first output).
  virtual void measuring(const ChildProcess& probe, std::chrono::milliseconds elapsed,
                         std::chrono::milliseconds left) = 0;
  /// Called once when the measuring time is over, before the end is asked.
  virtual void measured(const ChildProcess& probe) = 0;
  /// True when the run is to end now (the sweep is interrupted).
  virtual bool interrupted() = 0;
};

/// How a run went.
struct RunOutcome {
  /// The last lines of standard error kept, at most.
  static constexpr std::size_t kTailLines = 5;

  std::optional<ProcessEnd> end;  ///< none when it never started
  std::string startError;         ///< why it did not start
  bool endedEarly = false;        ///< ended before it was asked to
  bool killed = false;            ///< still running after the grace period
  bool interrupted = false;       ///< cut short by the sweep's interruption
  std::vector<std::string> standardErrorTail;
  /// From just before the start to the first complete line of standard
  /// output, in ms: the probe's start-up, SDL's mostly; none without a line.
  std::optional<double> firstLineMs;
  /// From just before the start to the end, in ms; 0 when it never started.
  double elapsedMs = 0;

  /// True unless it started and ended as asked, when asked.
  bool failed() const;
  /// True when it ended with status 0, or by the SIGTERM that asked it to.
  bool endedAsAsked() const;
  /// What went wrong, e.g. "exited with status 101"; none when nothing did.
  std::optional<std::string> problem(const RunLimits& limits) const;
};

/// Runs `argv` with `environment` on `placement`, handing standard output
/// to `output` as it arrives, until its length is up or it is interrupted;
/// then asks it to end, and kills it when it has not ended within the grace
/// period.
RunOutcome runProbe(ProcessLauncher& launcher, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const Placement& placement,
                    const RunLimits& limits, RunObserver& observer,
                    const std::function<void(std::string_view)>& output);

/// One of the probes that runProbesTogether runs: what runProbe takes of it.
struct ProbeRequest {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  Placement placement;
  RunObserver* observer = nullptr;                  ///< never null
  std::function<void(std::string_view)> output;
};

/// Runs every one of `probes` as runProbe runs one, all at once: each is
/// started before any is looked at, each counts its own length from its own
/// first output and is ended, or killed, on its own. The outcomes are in the
/// order of `probes`.
std::vector<RunOutcome> runProbesTogether(ProcessLauncher& launcher, const std::vector<ProbeRequest>& probes,
                                          const RunLimits& limits);

/// The last lines of a stream, kept as it is read: at most `lines` lines of
/// at most kLongest bytes each.
class TailLines {
 public:
  static constexpr std::size_t kLongest = 400;
  explicit TailLines(std::size_t lines) : keep_(lines) {}
  void feed(std::string_view text);
  /// The kept lines, the unfinished last one included.
  std::vector<std::string> lines() const;

 private:
  std::size_t keep_;
  std::vector<std::string> done_;
  std::string current_;
};
