// The Bencher Metric Format.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"
#include "model/sweep_section.h"

/// The Bencher Metric Format: {"NAME": {"drain_p50_ms": {"value", "lower_value", "upper_value"}, ...}}, the
/// bounds those of the ratio's interval applied to the baseline's figure;
/// with `sweep`, each variant's runs' "first_line_ms" and "cpu_seconds"
/// (p50s) alike.
std::string bmfSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                       const SweepSection* sweep = nullptr);
