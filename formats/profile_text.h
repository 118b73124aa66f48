// The profile's part of the sweep's text output: the variants' shares of
// their samples side by side, for the whole process and for the drain.
#pragma once

#include <string>

#include "model/profile.h"

/// A heading, then side by side each variant's share of its samples for the
/// whole process and for the drain, by shared object (those of at least
/// 0.5 % anywhere), by function and by SDL function (those the profile
/// holds, largest share anywhere first), then its notes and warnings; it
/// begins with a blank line.
std::string profileText(const SweepProfile& profile);
