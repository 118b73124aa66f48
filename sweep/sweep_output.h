// The sweep's part of its output, made from its runs for the writers of
// formats/: its machine, its variants' runs, checks and SDL, its records.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/sweep_section.h"
#include "sweep/profile.h"
#include "sweep/sweep.h"
#include "sweep/sweep_record.h"

/// What the sweep adds to its captures and comparisons in every format.
SweepSection sweepSection(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                          bool profiled);

/// The profile of the variants `names`, from their `tallies`, keeping of
/// the functions and the SDL functions the `topFunctions` with the largest
/// share in any variant, for the process and for the drain.
SweepProfile sweepProfile(const std::vector<std::string>& names, const std::vector<ProfileTally>& tallies,
                          std::size_t topFunctions);
