#include "sweep/presets.h"

#include <algorithm>
#include <iterator>
#include <vector>

std::vector<std::string> presetNames() { return {"pump", "drivers"}; }

std::optional<Preset> presetVariants(const std::string& name, const SdlTarget& target,
                                     const std::vector<std::string>& drivers, const std::string& chosen) {
  if (name == "pump") return pumpPreset(pumpHints(), target, chosen);
  if (name != "drivers") return std::nullopt;
  Preset preset;
  std::transform(drivers.begin(), drivers.end(), std::back_inserter(preset.variants), driverVariant);
  return preset;
}
