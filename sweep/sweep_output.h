// The sweep's part of its output, made from its runs for the writers of
// formats/: its machine, its variants' runs, checks and SDL, its records.
#pragma once

#include "model/sweep_section.h"
#include "sweep/sweep.h"
#include "sweep/sweep_record.h"

/// What the sweep adds to its captures and comparisons in every format.
SweepSection sweepSection(const SweepOptions& options, const SweepRecord& record, const SweepFigures& figures,
                          bool profiled);
