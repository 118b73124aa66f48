// The CSV output: a header, then one row per capture.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"
#include "model/sweep_section.h"

/// A header and one row per capture, comparison columns last; with `sweep`,
/// each variant's runs and rounds' check after those.
std::string csvSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                       const SweepSection* sweep = nullptr);
