// The JSON document: every figure of the captures and their comparisons,
// with each capture's histogram and time series so that it can serve as a
// capture later (json_read.h reads it back).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/machine.h"
#include "model/report.h"
#include "model/sweep_section.h"

/// The version of the document's layout, its "schema" member.
inline constexpr int kJsonSchema = 1;

/// The JSON document; with `sweep`, its "machine", "warnings" and "sweep"
/// members after the comparisons.
std::string jsonSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                        const SweepSection* sweep = nullptr);

/// The machine as the JSON document's "machine" object (its runs left to
/// the sweep's).
nlohmann::ordered_json machineJson(const MachineRecord& machine);

/// A run's "load_start", "load_end" and "sdl" fields.
nlohmann::ordered_json runMachineJson(const RunMachine& run);
