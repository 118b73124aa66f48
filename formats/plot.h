// The --plot picture: drain time over the run and the drain histogram of
// each capture, drawn by gnuplot.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"

/// What rules `path` out as the plot's file name whatever is drawn: a
/// control character (a line end would end gnuplot's command). Empty when
/// nothing does; for the command line's check of --plot.
std::string plotPathProblem(const std::string& path);

/// Draws `captures` into `path` (.png or .svg) through gnuplot on PATH,
/// beside it first and renamed over it once whole: on failure nothing of
/// the drawing is left and a file that stood at `path` is as it was. False
/// with `error` set, naming `path`, when it cannot.
bool plotCaptures(const std::vector<CaptureReport>& captures, const std::string& path, std::string& error);
