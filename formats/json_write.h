// The JSON document: every figure of the captures and their comparisons,
// with each capture's histogram and time series so that it can serve as a
// capture later (json_read.h reads it back).
#pragma once

#include <string>
#include <vector>

#include "model/report.h"
#include "model/sweep_section.h"

/// The version of the document's layout, its "schema" member.
inline constexpr int kJsonSchema = 1;

/// The JSON document; with `sweep`, its "machine", "warnings" and "sweep"
/// members after the comparisons.
std::string jsonSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                        const SweepSection* sweep = nullptr);
