// The summary as a metrics exposition for Prometheus and what reads its
// formats: the drain as a histogram in seconds over fixed bucket edges, so
// that the histograms of any machines and versions add up; the events and
// the lines as counters; an info metric of what was measured.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/metric_label.h"
#include "model/report.h"

/// The two text formats of an exposition.
enum class ExpositionFormat {
  kOpenMetrics,     ///< OpenMetrics 1.0 (application/openmetrics-text; version=1.0.0), ends in "# EOF"
  kPrometheusText,  ///< Prometheus text 0.0.4: the Pushgateway, node_exporter's textfile collector, promtool
};

/// The finite bucket edges of pollmeter_drain_seconds (seconds, as their
/// `le` label spells them): 9 a decade, 10^(k/9) rounded to 4 digits, from
/// 1 µs to 10 s; +Inf follows. Fixed, so that expositions add up.
inline constexpr std::size_t kDrainBucketEdges = 64;
const std::array<std::string_view, kDrainBucketEdges>& drainBucketEdgeTexts();

/// The same edges as numbers, smallest first.
const std::array<double, kDrainBucketEdges>& drainBucketEdges();

/// The labels that the exposition sets itself, which a user's label may not
/// take.
const std::vector<std::string_view>& reservedLabelNames();

/// True for a label name that OpenMetrics allows and leaves to users:
/// [a-zA-Z_][a-zA-Z0-9_]*, not starting with "__".
bool validLabelName(std::string_view name);

/// `value` as a quoted label value holds it: backslash, double quote and
/// line feed escaped, and bytes that are not UTF-8 replaced by U+FFFD.
std::string escapedLabelValue(std::string_view value);

/// The label of --label KEY=VALUE; nullopt with `error` set when KEY is not
/// a valid, unreserved name.
std::optional<MetricLabel> parseLabel(std::string_view text, std::string& error);

/// The labels of every --label, in order; nullopt with `error` set at the
/// first that parseLabel refuses or that repeats a name.
std::optional<std::vector<MetricLabel>> parseLabels(const std::vector<std::string>& texts, std::string& error);

/// One capture in an exposition.
struct ExposedCapture {
  const CaptureReport* report = nullptr;
  /// What tells its samples apart from the others' (capture="...",
  /// variant="..."), then the user's labels: on every sample.
  std::vector<MetricLabel> identity;
  /// What its info metric adds: the program, the SDL, the video driver, the
  /// machine; labels with an empty value are left out.
  std::vector<MetricLabel> info;
};

/// The exposition of `captures` in `format`; their identities must differ.
std::string exposition(const std::vector<ExposedCapture>& captures, ExpositionFormat format);
