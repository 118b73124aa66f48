// The Markdown table, for a pull request or an issue.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"
#include "model/sweep_section.h"

/// A Markdown table for a pull request or an issue: each capture's p50, its
/// ratios with their intervals and the verdict, `heading` (one line, may be
/// empty) above it; with `sweep`, its machine and intervals' line above and
/// each side's SDL.
std::string markdownSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                            const std::string& heading, const SweepSection* sweep = nullptr);
