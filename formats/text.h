// The text output: the aligned table of pollmeter-summary, or the sweep's
// table of variants with its machine and checks.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"
#include "model/sweep_section.h"

/// The aligned table: one column per capture, the comparison rows after;
/// with `sweep`, the sweep's: one row per variant.
std::string textSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                        const SweepSection* sweep = nullptr);
