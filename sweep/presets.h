// The variants of --preset: the hints that take a piece of work out of the
// event pump of the SDL a probe runs on (sweep/pump_hints.h), and that SDL's
// video drivers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sweep/pump_hints.h"
#include "sweep/sdl_target.h"
#include "sweep/variant.h"

/// The names --preset accepts.
std::vector<std::string> presetNames();

/// The variants of preset `name`, and notes for standard error: for "pump",
/// those of pumpPreset for `target` and `chosen`, the video driver SDL chose
/// for the probe here (empty: not known); for "drivers", one per name in
/// `drivers` (the video drivers of the probe's SDL, as the caller found
/// them). None, with `error` set, for an unknown name.
std::optional<Preset> presetVariants(const std::string& name, const SdlTarget& target,
                                     const std::vector<std::string>& drivers, const std::string& chosen,
                                     std::string& error);
