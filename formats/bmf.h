// The Bencher Metric Format.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"

/// The Bencher Metric Format: {"NAME": {"drain_p50_ms": {"value", "lower_value", "upper_value"}, ...}}, the
/// bounds those of the ratio's interval applied to the baseline's figure.
std::string bmfSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);
