// The text of figures as every format writes them: numbers to four digits or
// exactly, intervals, verdicts, the comparisons' notes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/machine.h"
#include "model/report.h"

/// A value with four significant digits in fixed notation, "0.008500";
/// "0" for zero.
std::string fourDigits(double value);

/// `value` rounded to a whole number, "1234".
std::string integer(double value);

/// The shortest text that reads back as exactly `value`: every figure of the
/// CSV and the JSON.
std::string exact(double value);

/// `value` in decimal digits: a 128-bit count, which JSON numbers would not
/// read back exactly beyond 64 bits.
std::string decimal(unsigned __int128 value);

/// "1.034 [1.012, 1.061]", four significant digits; "-" for none.
std::string intervalText(const std::optional<RatioInterval>& interval);

/// The verdict as a reader takes it: "slower", "slower by 0.6-2.5 % (not
/// clearly beyond 2 %)", "slower by under 2 %", "same within 2 %",
/// "inconclusive (about 40 runs of each would resolve it)", the faster ones
/// alike (their per cents the baseline's time over the other's), or "-".
std::string verdictText(const Comparison& comparison);

/// "95 %": the level of the comparisons' intervals, as the first one's
/// shows it; 95 % when it has none.
std::string intervalLevelText(const std::vector<Comparison>& comparisons);

/// Every comparison's note and its units left out, one "note: NAME: NOTE"
/// line each; empty when none.
std::string comparisonNotes(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons);

/// "1 of its 6 runs and 2 of the baseline's 6 runs left out of the p50
/// ratio: ...", each side that left some out; empty when neither did.
std::string leftOutText(const Comparison& comparison);

/// The comparison of capture `index` with the baseline; null when it has none.
const Comparison* comparisonOf(const std::vector<Comparison>& comparisons, std::size_t index);

/// "2 s", "0.25 s": a length of time in seconds.
std::string secondsText(std::chrono::milliseconds time);

/// "12.5 %": `part` as a share of `whole`, to a tenth of a point; "-" when
/// `whole` is 0.
std::string percentText(std::uint64_t part, std::uint64_t whole);

/// A p-value to three decimals, or in exponent form below 0.001.
std::string pValueText(double p);

/// `text`, LF-ended lines, each line through printable.
std::string printableLines(std::string_view text);

/// The machine in two lines for the text output, each ending in "\n".
std::string machineHeader(const MachineRecord& machine);
