/*
 * Turns a model of captures, comparisons and an optional sweep into one string in the requested
 * format. writeOutput gets a function from writerFor and calls it with the model and the options;
 * that function hands over to the format's own summary function. The two exposition formats share
 * a step first: exposedCaptures gives each capture its labels, and exposition does the rest.
 */
#include "formats/output.h"

#include "formats/bmf.h"
#include "formats/csv.h"
#include "formats/json_write.h"
#include "formats/markdown.h"
#include "formats/terminal_histogram.h"
#include "formats/text.h"

bool isExposition(OutputFormat format) {
  return format == OutputFormat::kOpenMetrics || format == OutputFormat::kPrometheusText;
}

// The result points into model.captures, so it is good only while those captures live and stay
// where they are.
std::vector<ExposedCapture> exposedCaptures(const OutputModel& model, const std::vector<MetricLabel>& labels) {
  std::vector<ExposedCapture> captures;
  for (std::size_t index = 0; index < model.captures.size(); ++index) {
    const CaptureReport& report = model.captures[index];
    // The user's labels are alike on every capture, so only this first label tells samples apart:
    // the report names must differ, as exposition requires.
    std::vector<MetricLabel> identity{{model.sweep != nullptr ? "variant" : "capture", report.name}};
    identity.insert(identity.end(), labels.begin(), labels.end());
    // In a sweep, variants are matched to captures by position, so sweep->variants needs an entry
    // for every capture, in the same order.
    captures.push_back({&report, std::move(identity),
                        model.sweep != nullptr ? model.sweep->variants[index].info : std::vector<MetricLabel>{}});
  }
  return captures;
}

// None of the lambdas captures anything, which is what lets them convert to the plain function
// pointer Writer.
Writer writerFor(OutputFormat format) {
  switch (format) {
    case OutputFormat::kText:
      return [](const OutputModel& model, const OutputOptions& options) {
        const std::string table = textSummary(model.captures, model.comparisons, model.sweep);
        return options.histogram ? table + "\n" + terminalHistogram(model.captures, options.width) : table;
      };
    case OutputFormat::kJson:
      return [](const OutputModel& model, const OutputOptions&) {
        return jsonSummary(model.captures, model.comparisons, model.sweep);
      };
    case OutputFormat::kCsv:
      return [](const OutputModel& model, const OutputOptions&) {
        return csvSummary(model.captures, model.comparisons, model.sweep);
      };
    case OutputFormat::kMarkdown:
      return [](const OutputModel& model, const OutputOptions&) {
        return markdownSummary(model.captures, model.comparisons, "", model.sweep);
      };
    case OutputFormat::kBmf:
      return [](const OutputModel& model, const OutputOptions&) {
        return bmfSummary(model.captures, model.comparisons, model.sweep);
      };
    case OutputFormat::kOpenMetrics:
      return [](const OutputModel& model, const OutputOptions& options) {
        return exposition(exposedCaptures(model, options.labels), ExpositionFormat::kOpenMetrics);
      };
    case OutputFormat::kPrometheusText:
      return [](const OutputModel& model, const OutputOptions& options) {
        return exposition(exposedCaptures(model, options.labels), ExpositionFormat::kPrometheusText);
      };
  }
  // Reached only by a value outside the enumerators; the text case returns at once, so this
  // recurses once.
  return writerFor(OutputFormat::kText);
}

std::string writeOutput(const OutputModel& model, const OutputOptions& options) {
  return writerFor(options.format)(model, options);
}
