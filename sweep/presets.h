// The variants of --preset: the hints of the SDL this program was built
// against that take a piece of work out of SDL's event pump, and SDL's video
// drivers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sweep/variant.h"

/// The names --preset accepts.
std::vector<std::string> presetNames();

/// One variant per pump hint that applies on this platform, each with its
/// explanation; for "drivers", one per name in `drivers`. None for an
/// unknown name.
std::optional<std::vector<Variant>> presetVariants(const std::string& name, const std::vector<std::string>& drivers);

/// The video drivers of the SDL that this program runs on that start here,
/// in SDL's order of preference.
std::vector<std::string> sdlVideoDrivers();
