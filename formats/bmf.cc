/*
 * Builds one JSON object keyed by capture name, holding drain figures with optional bounds. The
 * first capture is the baseline: a ratio interval found for a capture's index is scaled by the
 * first capture's figures. With a sweep, the variant at the same index then adds its run figures
 * to the entry just made.
 */
#include "formats/bmf.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "formats/texts.h"

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

namespace {

/// The ratio's bounds, applied to the baseline's figure.
Json metricJson(double value, double baselineValue, const std::optional<RatioInterval>& ratio) {
  Json entry = {{"value", value}};
  if (ratio) {
    // Widening to the value keeps it inside its own bounds: with a baseline of 10, a ratio of 1.1
    // to 1.3 and a value of 10.5, the bounds are 10.5 and 13, not 11 and 13.
    entry["lower_value"] = std::min(value, baselineValue * ratio->lower);
    entry["upper_value"] = std::max(value, baselineValue * ratio->upper);
  }
  return entry;
}

/// Adds `figure` of a sweep's variant to its `entry` as `name`, bounded
/// by its comparison with `baseline`'s; nothing when its runs gave none.
void addRunFigure(Json& entry, const char* name, const SweepRunFigure& figure, const SweepRunFigure& baseline) {
  if (!figure.p50) return;
  // Without a baseline p50 the figure stands in as its own baseline and no ratio is passed, so the
  // entry holds the value alone.
  const bool compared = figure.comparison && baseline.p50;
  entry[name] = metricJson(*figure.p50, compared ? *baseline.p50 : *figure.p50,
                           compared ? figure.comparison->result.p50 : std::nullopt);
}

}  // namespace

std::string bmfSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                       const SweepSection* sweep) {
  Json document = Json::object();
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    // A capture without drains gets no entry, so its sweep figures are left out as well.
    if (!capture.drain) continue;
    const Comparison* found = comparisonOf(comparisons, index);
    const bool compared = found != nullptr && captures.front().drain;
    const DrainFigures& base = compared ? *captures.front().drain : *capture.drain;
    document[capture.name] = {
        {"drain_p50_ms", metricJson(capture.drain->p50, base.p50, compared ? found->result.p50 : std::nullopt)},
        {"drain_p99_ms", metricJson(capture.drain->p99, base.p99, compared ? found->result.p99 : std::nullopt)},
        {"drain_max_ms", {{"value", capture.drain->max}}},
        {"lines", {{"value", capture.lines}}}};
    if (sweep != nullptr && index < sweep->variants.size()) {
      const SweepVariantPart& variant = sweep->variants[index];
      Json& entry = document[capture.name];
      addRunFigure(entry, "first_line_ms", variant.firstLineMs, sweep->variants.front().firstLineMs);
      addRunFigure(entry, "cpu_seconds", variant.cpuSeconds, sweep->variants.front().cpuSeconds);
    }
  }
  // With the replace handler, a name that is not valid UTF-8 gets replacement characters; the
  // default handler would throw.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

