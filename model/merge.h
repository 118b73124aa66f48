// Captures pooled into one, as if a single capture held all their lines:
// text captures and JSON summaries alike, of one counter frequency or of
// several (then pooled in milliseconds).
#pragma once

#include <cstddef>
#include <string>

#include "model/report.h"

/// Pools captures one at a time, so that only the pool and the capture
/// being added are held.
class CaptureMerge {
 public:
  /// `worstKept`: how many of the worst drains the pool keeps.
  explicit CaptureMerge(std::size_t worstKept);

  /// Adds `capture`; false with `error` set when it lacks what a merge
  /// needs (a summary written before merges existed).
  bool add(const CaptureReport& capture, std::string& error);

  /// The pool as one capture named "merged", its figures computed.
  CaptureReport result() const;

 private:
  CaptureReport pool_;
  std::size_t worstKept_;
  std::uint64_t linesBefore_ = 0;  ///< where the next capture's time series starts
  bool frequencyKnown_ = false;
};
