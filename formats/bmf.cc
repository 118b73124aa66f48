#include "formats/bmf.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "formats/texts.h"

namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string bmfSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  Json document = Json::object();
  for (std::size_t index = 0; index < captures.size(); ++index) {
    const CaptureReport& capture = captures[index];
    if (!capture.drain) continue;
    const Comparison* found = comparisonOf(comparisons, index);
    // The ratio's bounds, applied to the baseline's figure.
    const auto metric = [&](double value, double baselineValue, const std::optional<RatioInterval>& ratio) {
      Json entry = {{"value", value}};
      if (ratio) {
        entry["lower_value"] = std::min(value, baselineValue * ratio->lower);
        entry["upper_value"] = std::max(value, baselineValue * ratio->upper);
      }
      return entry;
    };
    const bool compared = found != nullptr && captures.front().drain;
    const DrainFigures& base = compared ? *captures.front().drain : *capture.drain;
    document[capture.name] = {
        {"drain_p50_ms", metric(capture.drain->p50, base.p50, compared ? found->result.p50 : std::nullopt)},
        {"drain_p99_ms", metric(capture.drain->p99, base.p99, compared ? found->result.p99 : std::nullopt)},
        {"drain_max_ms", {{"value", capture.drain->max}}},
        {"lines", {{"value", capture.lines}}}};
  }
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

