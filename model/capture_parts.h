// A capture in a regular file read as several parts at once, one thread
// each, with the same tally as one pass over it would give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/capture.h"

/// How each part's tally is made.
struct TallySettings {
  InvalidLines invalid;
  std::size_t worstKept;
  std::optional<std::int64_t> frequency;
};

/// Below this size (bytes) a file is read in one pass: threads would cost
/// more than they save.
inline constexpr std::uint64_t kSmallestSplitCapture = std::uint64_t{8} << 20;

/// Reads the capture at `path` (`size` bytes when it was opened; UTF-8, as
/// its first bytes showed) in `parts` (>= 1) parts split at line ends, each
/// on a thread of its own. Returns the tally of the whole, named `path`; or
/// nullptr with `error` set when the file cannot be read.
std::unique_ptr<CaptureTally> tallyInParts(const std::string& path, std::uint64_t size, unsigned parts,
                                           const TallySettings& settings, std::string& error);
