// The output layer: which format is asked for, what every writer is given,
// and the one place that picks a writer by its format.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "formats/openmetrics.h"
#include "model/metric_label.h"
#include "model/report.h"
#include "model/sweep_section.h"

/// Every format a summary or a sweep can be written in.
enum class OutputFormat {
  kText,            ///< the aligned table, for a terminal
  kJson,            ///< one JSON document, which reads back as captures
  kCsv,             ///< a header and one row per capture
  kMarkdown,        ///< a table for a pull request or an issue
  kBmf,             ///< the Bencher Metric Format
  kOpenMetrics,     ///< an OpenMetrics 1.0 exposition
  kPrometheusText,  ///< the same in Prometheus's text format 0.0.4
};

/// What the user asked of the output, alike in both programs.
struct OutputOptions {
  OutputFormat format = OutputFormat::kText;
  bool histogram = false;           ///< the terminal histogram after the text table; text only
  std::size_t width = 80;           ///< the terminal's columns, which the histogram's bars fill
  std::string plot;                 ///< .png or .svg drawn beside; empty: none
  std::vector<MetricLabel> labels;  ///< on every sample of an exposition
};

/// What every writer writes: the captures (the first the baseline), their
/// comparisons, and the sweep's own part when a sweep writes.
struct OutputModel {
  const std::vector<CaptureReport>& captures;
  const std::vector<Comparison>& comparisons;
  const SweepSection* sweep = nullptr;
};

/// A writer: the whole of standard output in its format.
using Writer = std::string (*)(const OutputModel& model, const OutputOptions& options);

/// The writer of `format`.
Writer writerFor(OutputFormat format);

/// `model` in the format that `options` asks for.
std::string writeOutput(const OutputModel& model, const OutputOptions& options);

/// True for the formats of an exposition, which alone take labels.
bool isExposition(OutputFormat format);

/// The captures of `model` as an exposition shows them: each told apart by
/// its name (capture="NAME", or variant="NAME" in a sweep's), `labels` on
/// every sample, a sweep's variants with their info.
std::vector<ExposedCapture> exposedCaptures(const OutputModel& model, const std::vector<MetricLabel>& labels);
