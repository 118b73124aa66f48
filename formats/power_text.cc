/*
 * Puts a sweep's power figures into one sentence: the change its runs can detect and, when known,
 * the rounds that its threshold needs.
 */
#include "formats/power_text.h"

#include "formats/table.h"

namespace {

/// `percent` to two figures, without an exponent: "8.1", "12", "130".
std::string percentText(double percent) { return formatted(percent < 10 ? "%.2g" : "%.0f", percent); }

}  // namespace

std::string powerText(const SweepSection& sweep) {
  // Without figures there is no line at all, not even a newline.
  if (!sweep.power) return "";
  const SweepPower& power = *sweep.power;
  // The spread and the detectable change are already percentages, while power.power is a fraction:
  // 0.8 prints as 80 %. Below 10 two significant figures are kept, so 8.42 prints as 8.4.
  std::string text = "power: with " + std::to_string(power.runsPerSide) + " runs a side and a run-to-run spread of " +
                     percentText(power.spreadPercent) + " %, this sweep finds a change of " +
                     percentText(power.detectablePercent) + " % or more " + formatted("%.0f", power.power * 100) +
                     " % of the time";
  // Rounds the sweep already has are said as such: no "would".
  if (power.roundsForThreshold)
    text += "; a change of " + formatted("%g", sweep.thresholdPercent) + " % " +
            (*power.roundsForThreshold > power.runsPerSide ? "would need" : "needs") + " about " +
            std::to_string(*power.roundsForThreshold) + " rounds";
  return text + ".\n";
}
