// The summariser as a whole: reads the captures, writes the summary, and
// says by its status how that went.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/output.h"
#include "model/comparison.h"

/// Exit statuses of pollmeter-summary.
enum ExitStatus : int {
  kSuccess = 0,
  kOutputFailed = 1,   ///< standard output (or the plot) could not be written
  kInputFailed = 2,    ///< a usage error, an unreadable or invalid capture, no frequency fits
  kSlower = 3,         ///< --fail-if-slower and some capture is slower than the first
};

struct SummaryOptions {
  std::vector<std::string> captures;       ///< paths; "-" is standard input
  std::optional<std::int64_t> frequency;   ///< Hz, for every capture
  bool skipInvalid = false;
  std::size_t worst = 5;
  OutputOptions output;                    ///< the format, the histogram, the plot
  bool failIfSlower = false;
  bool tee = false;
  bool live = false;
  bool merge = false;                      ///< pool the captures into one named "merged"
  std::string baseline;                    ///< with merge: the capture it is compared with; empty: none
  /// --runs: each group of captures pooled into one side, each capture a run
  /// of it; after the positional captures.
  std::vector<std::vector<std::string>> runGroups;
  /// --machines: each group of captures pooled into one fleet, each capture
  /// a machine of it, one unit; after the positional captures.
  std::vector<std::vector<std::string>> machineGroups;
  bool paired = false;                     ///< --paired: the fleets' machines matched by name
  double thresholdPercent = kDefaultThresholdPercent;  ///< a verdict's noise threshold
  std::vector<std::string> labels;         ///< --label KEY=VALUE, checked as the summariser starts: output.labels
  std::string serve;                       ///< --serve ADDRESS:PORT; empty: no server
};

/// Runs the summariser; returns its exit status.
int summarise(const SummaryOptions& options);
