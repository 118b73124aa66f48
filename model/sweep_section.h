// What a sweep adds to the captures and comparisons that every format
// writes: its machine, its variants' runs and checks, and its own records.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/consistency.h"
#include "model/machine.h"
#include "model/metric_label.h"

/// One variant of a sweep, in the order of its capture.
struct SweepVariantPart {
  std::size_t runsMeasured = 0;          ///< its runs in the figures
  Consistency consistency;               ///< its rounds checked against each other
  std::string description;               ///< "NAME: what it changes; SDL 2.26.5 (sdl2), video driver x11"
  std::optional<std::string> sdlVersion; ///< "2.26.5": the SDL its runs are on; none when not checked
  std::vector<MetricLabel> info;         ///< what its info metric says: program, SDL, driver, machine
};

struct SweepSection {
  MachineRecord machine;                 ///< what the sweep ran on, and how busy it was around each run
  std::string intervals;                 ///< one line: what the intervals stand for and what a verdict needs
  std::vector<SweepVariantPart> variants;  ///< by capture
  /// The text output's end, after the comparisons' notes: warnings, failed
  /// and cut-short runs, the interruption, the profile; each part after a
  /// blank line, printable. Empty when there is nothing to add.
  std::string closing;
  nlohmann::ordered_json details;        ///< the JSON document's "sweep": plan, variants, runs, profile
};
