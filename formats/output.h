// The summary written out: an aligned text table, JSON, CSV, a terminal
// histogram; and the JSON read back as captures (summary_json.cc).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/report.h"

/// The aligned table: one column per capture, the comparison rows after.
std::string textSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);

/// A log-scale histogram of each capture's drains, bars scaled to `width`
/// columns.
std::string terminalHistogram(const std::vector<CaptureReport>& captures, std::size_t width);

/// The JSON document, with each capture's histogram and time series so that
/// it can serve as a capture later.
std::string jsonSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);

/// A header and one row per capture, comparison columns last.
std::string csvSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);

/// The shortest text that reads back as exactly `value`: every figure of the
/// CSV and the JSON.
std::string exact(double value);

/// `value` in decimal digits: a 128-bit count, which JSON numbers would not
/// read back exactly beyond 64 bits.
std::string decimal(unsigned __int128 value);

/// "1.034 [1.012, 1.061]", four significant digits; "-" for none.
std::string intervalText(const std::optional<RatioInterval>& interval);

/// The verdict as a reader takes it: "slower", "faster", "no clear
/// difference", that with "(any difference < 2 %)" when the interval lies
/// within the threshold, or "-".
std::string verdictText(const Comparison& comparison);

/// Every comparison's note, one "NAME: NOTE" line each; empty when none.
std::string comparisonNotes(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);

/// A Markdown table for a pull request or an issue: each capture's p50, its
/// ratios with their intervals and the verdict, `heading` (one line, may be
/// empty) above it.
std::string markdownSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons,
                            const std::string& heading);

/// The Bencher Metric Format: {"NAME": {"drain_p50_ms": {"value", "lower_value", "upper_value"}, ...}}, the
/// bounds those of the ratio's interval applied to the baseline's figure.
std::string bmfSummary(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);

/// True when `text` (after a UTF-8 byte-order mark and white space) starts
/// as a JSON object would.
bool looksLikeJson(std::string_view text);

/// The most that the members of a summary's names may take once read: a
/// summary of --worst 200000 (29 MB of text) is read within it, one of
/// --worst 300000 is not; a hostile document of 60 MB takes at most about
/// 200 MB in all (its text, the parser's token, this).
inline constexpr std::size_t kMostSummaryBytes = std::size_t{96} << 20;

/// The captures of a document written by jsonSummary, named
/// "SOURCE:NAME"; nullopt with `error` set when it is not such a document:
/// a field of the wrong type or range, figures that disagree with each other
/// as jsonSummary's never do, nesting deeper than a summary's, or members of
/// a summary's names that would take more than `mostBytes` (a whole number
/// of MiB) once read (members of other names are skipped unbuilt). Besides
/// `text`, it holds at most the parser's current token (up to the size of
/// `text`) and those `mostBytes`.
std::optional<std::vector<CaptureReport>> capturesFromJson(std::string_view text, const std::string& source,
                                                           std::string& error,
                                                           std::size_t mostBytes = kMostSummaryBytes);
