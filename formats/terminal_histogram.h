// The drains of each capture as a histogram drawn in text.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/report.h"

/// A log-scale histogram of each capture's drains, bars scaled to `width`
/// columns.
std::string terminalHistogram(const std::vector<CaptureReport>& captures, std::size_t width);
