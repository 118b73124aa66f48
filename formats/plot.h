// The --plot picture: drain time over the run and the drain histogram of
// each capture, drawn by gnuplot.
#pragma once

#include <string>
#include <vector>

#include "model/report.h"

/// Whether `path` can be the plot's file name whatever is drawn; false with
/// `error` set when it holds a control character (a line end would end
/// gnuplot's command). For the command line's check of --plot too.
bool plotPathFits(const std::string& path, std::string& error);

/// Draws `captures` into `path` (.png or .svg) through gnuplot on PATH,
/// beside it first and renamed over it once whole: on failure nothing of
/// the drawing is left and a file that stood at `path` is as it was. False
/// with `error` set, naming `path`, when it is not drawn.
bool plotCaptures(const std::vector<CaptureReport>& captures, const std::string& path, std::string& error);
