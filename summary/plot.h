// The --plot picture: drain time over the run and the drain histogram of
// each capture, drawn by gnuplot.
#pragma once

#include <string>
#include <vector>

#include "summary/report.h"

/// Draws `captures` into `path` (.png or .svg) through gnuplot on PATH.
/// Returns an empty string, or what went wrong.
std::string plotCaptures(const std::vector<CaptureReport>& captures, const std::string& path);
