// The origins of the captures a summary compares, and the warnings of a
// comparison of unlike captures: a paced program against a free-running
// one, two different programs, or two SDLs under names that suggest one
// set-up. A warning changes no figure and no status: the captures may be
// compared on purpose, and a capture without its record is compared as ever.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/origin.h"
#include "model/report.h"

/// What is known of where one side of a comparison came from.
struct SideOrigin {
  std::optional<CaptureOrigin> origin;  ///< none when no capture of the side has a record, or they disagree
  /// The name its captures were saved under, less any run number (see
  /// nameStem); a pool's, its captures' distinct stems in order, ", "
  /// between; none for standard input.
  std::optional<std::string> stem;
  /// Set when the side pools captures whose records disagree: two of them
  /// in words.
  std::optional<std::string> mixed;
};

/// The stem that the name of the capture at `path` suggests its set-up by:
/// the file name without its extension, a "-warmup" and a run number
/// ("-3", "_3") after it; a number after "sdl" ("sdl-3") names an SDL and
/// stays. "before/run-2.txt" and "after/run-5.txt" share the stem "run".
std::string nameStem(std::string_view path);

/// The record beside the capture at `path`; none when there is none ("-"
/// has none), it cannot be read or it is malformed, which `warn` is told
/// of, naming the record.
std::optional<CaptureOrigin> originOf(const std::string& path, const std::function<void(const std::string&)>& warn);

/// When `text`, given as the capture at `path`, is an origin record, why
/// it is no capture, in words; none otherwise.
std::optional<std::string> originGivenAsCapture(const std::string& path, std::string_view text);

/// The warnings of comparing `other` (named `otherName`) with `baseline`
/// (named `baselineName`), a sentence each; empty when they are alike or
/// too little is known.
std::vector<std::string> unlikeWarnings(const SideOrigin& baseline, const std::string& baselineName,
                                        const SideOrigin& other, const std::string& otherName);

/// The origins of the sides of a summary, noted as its captures are read,
/// one per report in the reports' order.
class CaptureOrigins {
 public:
  /// `warn` is told of each malformed record as it is read.
  explicit CaptureOrigins(std::function<void(const std::string&)> warn) : warn_(std::move(warn)) {}

  /// The record beside the capture at `path`, for each report read from it:
  /// those after the ones noted so far, up to `reports` in all.
  void addCapture(const std::string& path, std::size_t reports);
  /// The side pooled from the captures at `paths`, for the reports after
  /// the ones noted so far, up to `reports` in all.
  void addPool(const std::vector<std::string>& paths, std::size_t reports);

  /// The origins noted, by report.
  const std::vector<SideOrigin>& sides() const { return sides_; }

  /// The warnings of `comparisons` of `reports`, whose origins were noted
  /// here: each side that pools unlike captures, then each comparison of
  /// unlike sides.
  std::vector<std::string> warnings(const std::vector<CaptureReport>& reports,
                                    const std::vector<Comparison>& comparisons) const;

 private:
  std::function<void(const std::string&)> warn_;
  std::vector<SideOrigin> sides_;
};
