/*
 * Turns a preset's name into the variants to sweep. The pump preset is built from hints that may
 * fail to load, the drivers preset from the names the caller passes in.
 */
#include "sweep/presets.h"

#include <algorithm>
#include <iterator>
#include <vector>

std::vector<std::string> presetNames() { return {"pump", "drivers"}; }

std::optional<Preset> presetVariants(const std::string& name, const SdlTarget& target,
                                     const std::vector<std::string>& drivers, const std::string& chosen,
                                     std::string& error) {
  if (name == "pump") {
    // On failure pumpHints has been handed the caller's error to fill, so nothing is added here.
    const std::optional<std::vector<PumpHint>> hints = pumpHints(error);
    if (!hints) return std::nullopt;
    return pumpPreset(*hints, target, chosen);
  }
  if (name != "drivers") {
    std::string known;
    for (const std::string& each : presetNames()) known += (known.empty() ? "" : ", ") + each;
    error = "--preset: unknown preset \"" + name + "\" (known: " + known + ")";
    return std::nullopt;
  }
  Preset preset;
  // An empty driver list gives a preset without variants, not an error.
  std::transform(drivers.begin(), drivers.end(), std::back_inserter(preset.variants), driverVariant);
  return preset;
}
