// What the runs of a sweep gave, kept for its figures and its output.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/capture.h"
#include "model/consistency.h"
#include "model/report.h"
#include "model/sweep_section.h"
#include "sweep/duet.h"
#include "sweep/machine.h"
#include "sweep/process.h"
#include "sweep/profile.h"

/// Hands a tally the lines of several captures as one, each capture's line
/// numbers after the last one's.
class ConcatenatedLines final : public LineSink {
 public:
  explicit ConcatenatedLines(LineSink& sink) : sink_(sink) {}
  void next() { offset_ = last_; }
  void reportLine(std::uint64_t line, const ReportFields& fields) override {
    last_ = std::max(last_, offset_ + line);
    sink_.reportLine(offset_ + line, fields);
  }
  void invalidLine(std::uint64_t line, std::string_view text) override {
    last_ = std::max(last_, offset_ + line);
    sink_.invalidLine(offset_ + line, text);
  }

 private:
  LineSink& sink_;
  std::uint64_t offset_ = 0;
  std::uint64_t last_ = 0;
};

/// A run that did not go as it should, kept for the report.
struct FailedRun {
  std::size_t variant;
  std::size_t round;
  bool warmup;
  std::string problem;
  std::vector<std::string> standardErrorTail;
  std::optional<std::size_t> duet = std::nullopt;  ///< the duet it was a run of, from 1; none outside a duet sweep
};

/// A run as the JSON document lists it.
struct RunRecord {
  std::size_t variant;
  std::size_t round;
  bool warmup;
  std::uint64_t lines = 0;
  std::vector<std::uint64_t> injected;  ///< by SweepOptions::injections
  std::string ending;  ///< "status 0", "signal 9 (Killed)"; empty when it did not start
  std::string problem;
  bool interrupted = false;  ///< cut short by the sweep's interruption: in no figure
  std::optional<double> firstLineMs;  ///< RunOutcome::firstLineMs
  std::optional<CpuTime> cpuTime;        ///< of its process group; none where the system did not say
  double elapsedMs = 0;               ///< RunOutcome::elapsedMs
  std::optional<std::size_t> duet = std::nullopt;  ///< the duet it was a run of, from 1; none outside a duet sweep
  std::optional<int> cpu = std::nullopt;           ///< the one CPU it was pinned to, in a duet
};

/// What the sweep gathers about one variant.
struct VariantResults {
  std::unique_ptr<CaptureTally> pooled;
  std::unique_ptr<ConcatenatedLines> lines;
  std::vector<CaptureReport> rounds;
  ProfileTally profile;
  // Of the runs in `rounds` that gave each figure: the units of its comparison.
  std::vector<double> firstLineMs;
  std::vector<double> cpuSeconds;    ///< user and system
  std::vector<double> cpuPerSecond;  ///< CPU seconds over the run's elapsed seconds
};

/// Everything the runs of a sweep gave.
struct SweepRecord {
  std::vector<VariantResults> results;  ///< by variant
  std::vector<FailedRun> failures;
  std::vector<RunRecord> records;       ///< in the order run
  std::vector<std::string> profileProblems;
  bool interrupted = false;
  int interruptedBy = 0;                ///< the signal, once interrupted
  MachineRecord machine;                ///< its runs in the order run, as records
  std::vector<DuetResult> duets;        ///< with --duet, in the order run
  SweepPlacement placement;             ///< where every run placed the probe
};

/// The figures of a sweep, by variant, and their comparison.
struct SweepFigures {
  std::vector<CaptureReport> reports;
  std::vector<Consistency> consistency;
  std::vector<RunStates> states;
  std::vector<Comparison> comparisons;
  /// By variant: the figures each run gives once, compared as the drain's p50.
  std::vector<SweepRunFigure> firstLineMs;
  std::vector<SweepRunFigure> cpuSeconds;
  std::vector<std::optional<double>> cpuPerSecond;  ///< the median of its runs'
  bool failed = false;  ///< some variant's figures could not be made
};
