// The JSON document that jsonSummary writes, read back as captures.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/report.h"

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
