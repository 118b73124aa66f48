/*
 * Turns figures, comparisons and the machine's record into the strings that the outputs share.
 * Most numbers go through formatted with a fixed precision, while fourDigits picks its decimals
 * from the value and exact keeps the whole value. A comparison is tied to its capture only by the
 * index in its `other`, so the captures passed along must be in the order the comparisons were
 * made for. Absent intervals and verdicts become "-", whereas notes that do not apply become empty
 * strings, which comparisonNotes relies on to leave them out.
 */
#include "formats/texts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "formats/table.h"

std::string fourDigits(double value) {
  // Zero has no logarithm to take a magnitude from.
  if (value == 0) return "0";
  const int magnitude = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  // Three decimals less the magnitude: 60.17 has magnitude 1 and gets 2, 0.0085 has -3 and gets 6
  // ("0.008500"). The clamp writes 12345 whole, with five digits, and leaves values below 1e-9
  // fewer than four.
  const int decimals = std::clamp(3 - magnitude, 0, 12);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string integer(double value) { return formatted("%.0f", value); }

std::string exact(double value) {
  char text[32];
  // std::to_chars writes no terminating null, so the string is built from the start and the
  // returned end. 32 bytes hold the shortest form of a double, which takes 24 characters at most.
  return {text, std::to_chars(text, text + sizeof text, value).ptr};
}

std::string decimal(unsigned __int128 value) {
  std::string digits;
  // The remainder gives the lowest digit first, so each goes in front: 305 grows as "5", "05",
  // "305". Testing after the body makes 0 come out as "0" and not as an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

std::string intervalText(const std::optional<RatioInterval>& interval) {
  if (!interval) return "-";
  // Four digits: a ratio near 1 to a tenth of a per cent, and a p99
  // ratio of a few noisy runs, far from 1, still readable.
  return formatted("%.4g", interval->estimate) + " [" + formatted("%.4g", interval->lower) + ", " +
         formatted("%.4g", interval->upper) + "]";
}

namespace {

/// "0.6", "12.5", "0.04": a change in per cent, to a tenth of a point, or
/// two digits below that so that a change is never shown as 0.
std::string changeText(double percent) {
  // With one decimal, 0.04 would read "0.0"; one significant digit keeps it "0.04".
  return percent < 0.1 ? formatted("%.1g", percent) : formatted("%.1f", percent);
}

/// "runs of each", "blocks of each", "machines of each", "pairs", "duet pairs": how many
/// units would resolve a comparison of `units`.
std::string unitsWord(ComparisonUnits units) {
  switch (units) {
    case ComparisonUnits::kRuns: return "runs of each";
    case ComparisonUnits::kMachines: return "machines of each";
    case ComparisonUnits::kPairs: return "pairs";
    case ComparisonUnits::kBlocks: return "blocks of each";
    case ComparisonUnits::kDuetPairs: return "duet pairs";
    case ComparisonUnits::kNone: break;
  }
  return "units of each";
}

}  // namespace

std::string verdictText(const Comparison& comparison) {
  const UnitComparison& result = comparison.result;
  const std::string threshold = formatted("%g", comparison.thresholdPercent) + " %";
  // A faster change reads as the time the baseline takes more, so that
  // swapping the sides gives the same figures: 1 / (1 + T) is T % faster.
  const auto ends = [&result](bool slower) {
    // The reciprocal reverses the order of the ends, so for a faster result the upper end is the
    // one nearer to no change. A ratio interval of 0.9 to 0.95 gives 1.053 and 1.111, shown as
    // "5.3-11.1 %". The p50 interval is read unchecked, so a straddling verdict must come with
    // one.
    const double near = slower ? result.p50->lower : 1 / result.p50->upper;
    const double far = slower ? result.p50->upper : 1 / result.p50->lower;
    return changeText((near - 1) * 100) + "-" + changeText((far - 1) * 100) + " %";
  };
  switch (result.verdict) {
    case Verdict::kSlower: return "slower";
    case Verdict::kFaster: return "faster";
    case Verdict::kSlowerStraddling: return "slower by " + ends(true) + " (not clearly beyond " + threshold + ")";
    case Verdict::kFasterStraddling: return "faster by " + ends(false) + " (not clearly beyond " + threshold + ")";
    case Verdict::kSlowerUnder: return "slower by under " + threshold;
    case Verdict::kFasterUnder: return "faster by under " + threshold;
    case Verdict::kSame: return "same within " + threshold;
    case Verdict::kInconclusive:
      // The estimate of units is optional; without it the verdict stands alone.
      if (!result.unitsToResolve) return "inconclusive";
      return "inconclusive (about " + std::to_string(*result.unitsToResolve) + " " + unitsWord(comparison.units) +
             " would resolve it)";
    case Verdict::kNone: break;
  }
  return "-";
}

std::string intervalLevelText(const std::vector<Comparison>& comparisons) {
  // The emptiness test must come first, as front() needs an element.
  if (comparisons.empty() || !comparisons.front().result.p50) return "95 %";
  // The level is a fraction: 0.95 gives "95 %", 0.999 gives "99.9 %".
  return formatted("%.4g", comparisons.front().result.p50->level * 100) + " %";
}

namespace {

/// "note: NAME: WHAT" and its line end, printable.
std::string noteLine(const std::string& name, const std::string& what) {
  std::string line = name;
  line.append(": ").append(what);
  // Name and note go through printable together; the line end is added afterwards, so it is not
  // part of what printable sees.
  return "note: " + printable(line) + "\n";
}

}  // namespace

std::string comparisonNotes(const std::vector<CaptureReport>& captures, const std::vector<Comparison>& comparisons) {
  std::string text;
  for (const Comparison& comparison : comparisons) {
    // The index is not checked: `other` must lie within `captures`.
    const std::string& name = captures[comparison.other].name;
    if (!comparison.note.empty()) text += noteLine(name, comparison.note);
    if (const std::string leftOut = leftOutText(comparison); !leftOut.empty()) text += noteLine(name, leftOut);
  }
  return text;
}

std::string leftOutText(const Comparison& comparison) {
  const UnitComparison& result = comparison.result;
  const std::string reason = " left out of the p50 ratio: their p50 is 0, a drain under the clock's tick";
  // A pair is left out whole, whichever side's p50 is 0.
  if (comparison.units == ComparisonUnits::kPairs)
    return result.otherLeftOut == 0 ? "" : std::to_string(result.otherLeftOut) + " of the " +
                                               std::to_string(std::min(result.baselineUnits, result.otherUnits)) +
                                               " pairs" + reason;
  const std::string units = comparison.units == ComparisonUnits::kNone ? "units" : unitsName(comparison.units);
  // Collects the sides that left units out, joined by " and " when both did; the reason is then
  // added once for both.
  std::string sides;
  if (result.otherLeftOut > 0)
    sides = std::to_string(result.otherLeftOut) + " of its " + std::to_string(result.otherUnits) + " " + units;
  if (result.baselineLeftOut > 0)
    sides += (sides.empty() ? "" : " and ") + std::to_string(result.baselineLeftOut) + " of the baseline's " +
             std::to_string(result.baselineUnits) + " " + units;
  return sides.empty() ? "" : sides + reason;
}

const Comparison* comparisonOf(const std::vector<Comparison>& comparisons, std::size_t index) {
  const auto found = std::find_if(comparisons.begin(), comparisons.end(),
                                  [index](const Comparison& comparison) { return comparison.other == index; });
  // Points into the caller's vector, so it holds only as long as that vector lives unchanged. If
  // several comparisons share an index, the first is returned.
  return found == comparisons.end() ? nullptr : &*found;
}

std::string secondsText(std::chrono::milliseconds time) {
  // Dividing by a double keeps the fraction, and %g drops trailing zeros: 250 ms is "0.25 s", 2000
  // ms is "2 s".
  return formatted("%g s", static_cast<double>(time.count()) / 1000.0);
}

std::string percentText(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "-";
  // Converted to double first, as integer division would turn 1 of 8 into 0 instead of 12.5.
  return formatted("%.1f %%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Three decimals would show 0.0004 as "0.000"; the exponent form gives "4.0e-04".
std::string pValueText(double p) { return p < 0.001 ? formatted("%.1e", p) : formatted("%.3f", p); }

std::string printableLines(std::string_view text) {
  std::string shown;
  for (std::size_t start = 0; start < text.size();) {
    // Without a further LF, find returns npos, which the minimum turns into the end of the text. A
    // last line lacking its LF therefore gains one, while a text that ends in LF gets no extra
    // empty line; empty lines in between are kept.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    shown += printable(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return shown;
}

// The fields are joined as they are, not made printable here; sweepTable passes the result through
// printableLines, which keeps the two lines apart.
std::string machineHeader(const MachineRecord& machine) {
  std::string first = "machine: pollmeter " + machine.pollmeterVersion + ", " +
                      (machine.cpuModel.empty() ? "unknown CPU" : machine.cpuModel) + ", " +
                      std::to_string(machine.cores) + (machine.cores == 1 ? " core, " : " cores, ") + machine.system +
                      ", governor " + machine.governor.value_or("unknown");
  // Spans the whole series, from the first run's start to the last run's end, so it relies on the
  // order of `runs`.
  if (!machine.runs.empty())
    first += ", load " + loadText(machine.runs.front().loadStart) + " → " + loadText(machine.runs.back().loadEnd);
  std::string second;
  for (const LoadedLibrary& library : sdlLoaded(machine))
    second += (second.empty() ? "" : "; ") + ("SDL " + (library.version.empty() ? "?" : library.version)) + " (" +
              library.path + ")";
  // Must be tested before the video driver is appended, since from then on the line is not empty.
  if (second.empty()) second = "SDL not seen";
  second += ", " + (machine.videoDriver ? "SDL_VIDEODRIVER=" + *machine.videoDriver : "SDL_VIDEODRIVER not set");
  if (machine.display) second += ", DISPLAY=" + *machine.display;
  if (machine.waylandDisplay) second += ", WAYLAND_DISPLAY=" + *machine.waylandDisplay;
  return first + "\n" + second + "\n";
}
