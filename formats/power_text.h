// The line under a sweep's table, in the text and the Markdown: what its
// runs could have found.
#pragma once

#include <string>

#include "model/sweep_section.h"

/// "power: with 8 runs a side and a run-to-run spread of 8.4 %, ...", one
/// line ending in a newline; empty when the sweep has no such figures.
std::string powerText(const SweepSection& sweep);
