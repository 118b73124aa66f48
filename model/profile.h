// A sweep's profile as its output gives it: where each variant's samples
// fell, for the whole process and for the drain alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

/// One part of a variant's samples: the whole process's, or the drain's.
struct ProfileCounts {
  std::uint64_t samples = 0;
  std::map<std::string, std::uint64_t> byObject;      ///< by the leaf frame's file name: every object
  std::map<std::string, std::uint64_t> functions;     ///< by the leaf, "FUNCTION (OBJECT)": those the text shows
  std::map<std::string, std::uint64_t> sdlFunctions;  ///< by the innermost frame in SDL: those the text shows
};

/// Where one variant's samples fell, and what makes its figures unreliable.
struct VariantProfile {
  std::string variant;
  ProfileCounts process;                    ///< every sample of the probe's process
  ProfileCounts drain;                      ///< those whose call chain passes through the drain
  /// Of the process's, those whose chain reaches neither main nor a
  /// thread's start: perf could not unwind them.
  std::uint64_t chainsCutShort = 0;
  std::uint64_t drainThroughPollEvent = 0;  ///< of the drain's, those with a frame named SDL_PollEvent
  std::vector<std::string> warnings;        ///< a sentence each, without "warning: " or a full stop
};

/// The profile of a sweep's variants, with how its samples were taken.
struct SweepProfile {
  int hz = 0;                           ///< samples a second of the probe's CPU time
  int stackBytes = 0;                   ///< the bytes of stack each chain was unwound from
  std::string drainFunction;            ///< the probe's function that a chain of the drain passes through
  std::vector<VariantProfile> variants;  ///< by capture
};

/// A map of keys to sample counts within a part of a profile.
using ProfileKeyed = std::map<std::string, std::uint64_t> ProfileCounts::*;

/// Every key of `keyed` in `part` of any of `variants`, with its largest
/// share (0 to 1) of that part's samples in any of them: largest first,
/// then by key.
std::vector<std::pair<double, std::string>> rankedKeys(const std::vector<VariantProfile>& variants,
                                                       ProfileCounts VariantProfile::*part, ProfileKeyed keyed);
