// The order of a sweep's runs: rounds, each running every variant once in
// an order drawn afresh for the round from the sweep's seed, so that
// neither a drift in the machine's load nor another job's rhythm falls on
// one variant more than another; and each run's environment padded to one
// length, so that its size cannot stand in for a variant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// One planned run.
struct PlannedRun {
  std::size_t round;    ///< from 0, among the warm-up rounds when `warmup`
  std::size_t variant;  ///< index into the sweep's variants
  bool warmup = false;  ///< a warm-up run, in no figure
  /// The filler's drawn part, 0 to kPaddingSpread - 1 bytes: what the run's
  /// environment measures beyond the sweep's one length.
  std::size_t padding = 0;

  bool operator==(const PlannedRun&) const = default;
};

/// The variable that pads a run's environment.
inline constexpr std::string_view kPaddingName = "POLLMETER_PAD";
/// The drawn part of a run's padding is below this many bytes: a page, as
/// far as the stack's start can move by the environment's size.
inline constexpr std::size_t kPaddingSpread = 4096;
/// The largest seed --seed takes: a JSON number any reader keeps exact.
inline constexpr std::uint64_t kLargestSeed = (std::uint64_t{1} << 53) - 1;

/// All runs in the order they run: `warmup` warm-up rounds, then `rounds`
/// counted ones, each of `variants` runs in an order drawn from `seed`, with
/// each run's padding drawn after its round's order. The same seed gives the
/// same plan on every platform and standard library.
std::vector<PlannedRun> planRuns(std::size_t variants, std::size_t warmup, std::size_t rounds, std::uint64_t seed);

/// A seed of its own, 0 to kLargestSeed, from the system's random device.
std::uint64_t randomSeed();

/// The bytes `environment` takes as a process's: each entry with its NUL.
std::size_t environmentBytes(const std::vector<std::string>& environment);

/// The length every run's environment is padded to, before its drawn part:
/// the largest of `environments` (without any filler of theirs) with an
/// empty filler.
std::size_t paddedLength(const std::vector<std::vector<std::string>>& environments);

/// `environment` without any filler of its own, with a filler that brings
/// it to `length` + `padding` bytes (at least the empty filler's).
std::vector<std::string> padEnvironment(std::vector<std::string> environment, std::size_t length,
                                        std::size_t padding);
