#include "sweep/pump_hints.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

/// "2.26" as a version; throws on anything else.
SdlVersion parseVersion(std::string_view text) {
  SdlVersion version;
  const char* const end = text.data() + text.size();
  const auto [dot, majorError] = std::from_chars(text.data(), end, version.major);
  if (majorError == std::errc() && dot != end && *dot == '.') {
    const auto [rest, minorError] = std::from_chars(dot + 1, end, version.minor);
    if (minorError == std::errc() && rest == end) return version;
  }
  throw std::invalid_argument("\"" + std::string(text) + "\" is not MAJOR.MINOR");
}

/// The boolean value of a hint, as the table writes it.
const std::string& booleanValue(const Json& json) {
  const std::string& value = json.get_ref<const std::string&>();
  if (value != "0" && value != "1") throw std::invalid_argument("\"" + value + "\" is neither \"0\" nor \"1\"");
  return value;
}

PumpHintSpelling parseSpelling(const Json& json, bool withSince) {
  PumpHintSpelling spelling;
  spelling.name = json.at("name").get<std::string>();
  spelling.value = booleanValue(json.at("value"));
  if (const Json& defaultValue = json.at("default"); !defaultValue.is_null())
    spelling.defaultValue = booleanValue(defaultValue);
  spelling.file = json.at("file").get<std::string>();
  spelling.function = json.at("function").get<std::string>();
  spelling.documented = json.at("documented").get<bool>();
  if (withSince) spelling.since = parseVersion(json.at("since").get<std::string>());
  return spelling;
}

TargetOs parseOs(const std::string& name) {
  if (name == "linux") return TargetOs::kLinux;
  if (name == "windows") return TargetOs::kWindows;
  throw std::invalid_argument("unknown os \"" + name + "\"");
}

PumpHint parseRow(const Json& row) {
  PumpHint hint;
  hint.variant = row.at("variant").get<std::string>();
  if (!validVariantName(hint.variant)) throw std::invalid_argument("\"" + hint.variant + "\" is not a variant name");
  hint.turned = row.value("turned", "");
  if (!hint.turned.empty() && !validVariantName(hint.turned))
    throw std::invalid_argument("\"" + hint.turned + "\" is not a variant name");
  for (const Json& os : row.at("os")) hint.os.push_back(parseOs(os.get<std::string>()));
  hint.driver = row.value("driver", "");
  hint.explanation = row.at("explanation").get<std::string>();
  if (hint.explanation.find('\n') != std::string::npos) throw std::invalid_argument("explanation of two lines");
  if (const Json& sdl2 = row.at("sdl2"); !sdl2.is_null()) hint.sdl2 = parseSpelling(sdl2, true);
  if (const Json& sdl3 = row.at("sdl3"); !sdl3.is_null()) hint.sdl3 = parseSpelling(sdl3, false);
  if (const Json& compat = row.at("compat"); !compat.is_null())
    hint.compat = CompatSpelling{compat.at("name").get<std::string>(), booleanValue(compat.at("value"))};
  // sdl2-compat runs SDL 3's code: a hint of SDL 3 needs its spelling there.
  if (hint.sdl3.has_value() != hint.compat.has_value())
    throw std::invalid_argument("sdl3 without compat, or compat without sdl3");
  return hint;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// The spelling whose default and version count for `target`: SDL 3's under sdl2-compat.
const std::optional<PumpHintSpelling>& readingSpelling(const PumpHint& hint, const SdlTarget& target) {
  return target.api == SdlApi::kSdl2 ? hint.sdl2 : hint.sdl3;
}

/// The variable and value that the probe's environment gets for `hint`.
EnvironmentChange changeOf(const PumpHint& hint, const SdlTarget& target) {
  if (target.api == SdlApi::kSdl2Compat) return {hint.compat->name, hint.compat->value};
  const PumpHintSpelling& spelling = *readingSpelling(hint, target);
  return {spelling.name, spelling.value};
}

bool appliesTo(const PumpHint& hint, const SdlTarget& target) {
  if (std::find(hint.os.begin(), hint.os.end(), target.os) == hint.os.end()) return false;
  return hint.driver.empty() || target.videoDriver.empty() || lowered(target.videoDriver) == hint.driver;
}

std::string leftOutAsOlder(const std::string& asked, const std::string& sdl, const SdlVersion& since) {
  std::string note = "left out ";
  note += asked;
  note += ": ";
  note += sdl;
  note += " is older than " + std::to_string(since.major) + "." + std::to_string(since.minor);
  note += ", the first known to read it";
  return note;
}

std::string leftOutAsDefault(const std::string& asked, const std::string& sdl) {
  std::string note = "left out ";
  note += asked;
  note += ": already ";
  note += sdl;
  note += "'s default";
  return note;
}

/// The variant of `hint` measuring the other way, with `change` turned;
/// `asked` is the hint at its table's value, `sdl`'s default.
Variant turnedAround(const PumpHint& hint, const EnvironmentChange& change, const std::string& asked,
                     const std::string& sdl) {
  std::string explanation = change.name;
  explanation += "=";
  explanation += *change.value;
  explanation += ", turned around (";
  explanation += asked;
  explanation += " is ";
  explanation += sdl;
  explanation += "'s default): undoes what the default takes away: ";
  explanation += hint.explanation;
  return {hint.turned, {change}, std::move(explanation)};
}

std::string turnedNote(const Variant& turned, const std::string& asked, const std::string& sdl) {
  std::string note = turned.name;
  note += " (";
  note += turned.changes.front().name;
  note += "=";
  note += *turned.changes.front().value;
  note += ") turned around: ";
  note += asked;
  note += " is already ";
  note += sdl;
  note += "'s default";
  return note;
}

}  // namespace

std::vector<PumpHint> parsePumpHints(std::string_view json) {
  std::vector<PumpHint> hints;
  const Json table = Json::parse(json.begin(), json.end());
  for (const Json& row : table.at("hints")) {
    try {
      hints.push_back(parseRow(row));
    } catch (const std::exception& error) {
      throw std::runtime_error("pump hints, row " + std::to_string(hints.size() + 1) + " (" +
                               row.value("variant", "?") + "): " + error.what());
    }
  }
  return hints;
}

const std::vector<PumpHint>& pumpHints() {
  static const std::vector<PumpHint> hints = parsePumpHints(kPumpHintsJson);
  return hints;
}

std::string describeSdl(const SdlTarget& target) {
  const bool known = target.version != SdlVersion{};
  const char* const major = target.api == SdlApi::kSdl2 ? "2" : "3";
  std::string text = known ? "SDL " + versionText(target.version) : std::string("SDL ") + major + " (version unknown)";
  if (target.api == SdlApi::kSdl2Compat) text += " through sdl2-compat";
  return text;
}

Preset pumpPreset(const std::vector<PumpHint>& hints, const SdlTarget& target) {
  Preset preset;
  const std::string sdl = describeSdl(target);
  for (const PumpHint& hint : hints) {
    const std::optional<PumpHintSpelling>& reading = readingSpelling(hint, target);
    if (!reading || !appliesTo(hint, target)) continue;
    EnvironmentChange change = changeOf(hint, target);
    std::string asked = change.name;
    asked += "=";
    asked += *change.value;
    // An unknown version reads as the newest: a hint it lacks only measures nothing.
    if (target.version != SdlVersion{} && target.version < reading->since) {
      preset.notes.push_back(leftOutAsOlder(asked, sdl, reading->since));
    } else if (reading->defaultValue != reading->value) {
      preset.variants.push_back({hint.variant, {change}, asked + ": " + hint.explanation});
    } else if (hint.turned.empty()) {
      preset.notes.push_back(leftOutAsDefault(asked, sdl));
    } else {
      change.value = *change.value == "0" ? "1" : "0";
      Variant turned = turnedAround(hint, change, asked, sdl);
      preset.notes.push_back(turnedNote(turned, asked, sdl));
      preset.variants.push_back(std::move(turned));
    }
  }
  return preset;
}
