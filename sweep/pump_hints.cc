/*
 * Turns a JSON table of SDL environment hints into checked rows, then works out for one target SDL
 * which variants to measure and which notes to print. Parsing has two stages: rowText pulls out
 * the fields and turns JSON exceptions into an error string, then parseRow checks their values, so
 * pumpPreset can rely on rows that came through here. The first bad row ends the parse without a
 * partial table. pumpPreset picks a row's spelling for the target, skips rows for another platform
 * or driver, and gives each remaining row one of five outcomes: a variant, a turned variant with a
 * note, or one of three notes for leaving it out.
 */
#include "sweep/pump_hints.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

/// "2.26" as a version; none, with `error` set, for anything else.
std::optional<SdlVersion> parseVersion(std::string_view text, std::string& error) {
  SdlVersion version;
  const char* const end = text.data() + text.size();
  // from_chars stops at the first character that is not part of the number, so "2.26" gives major
  // 2 with `dot` on the point. It needs no terminating NUL, which a string_view does not promise.
  const auto [dot, majorError] = std::from_chars(text.data(), end, version.major);
  if (majorError == std::errc() && dot != end && *dot == '.') {
    const auto [rest, minorError] = std::from_chars(dot + 1, end, version.minor);
    // `rest == end` refuses trailing text: "2.26.5" stops before ".5" and falls through to the
    // error, as does "2." for want of digits.
    if (minorError == std::errc() && rest == end) return version;
  }
  error = "\"" + std::string(text) + "\" is not MAJOR.MINOR";
  return std::nullopt;
}

/// The boolean value of a hint, as the table writes it ("0" or "1"); none,
/// with `error` set, for anything else.
std::optional<std::string> booleanValue(const std::string& value, std::string& error) {
  // The values stay strings because they go into an environment as they are. A JSON true or 1
  // never gets here: reading it as a string has already thrown.
  if (value == "0" || value == "1") return value;
  error = "\"" + value + "\" is neither \"0\" nor \"1\"";
  return std::nullopt;
}

std::optional<TargetOs> parseOs(const std::string& name, std::string& error) {
  if (name == "linux") return TargetOs::kLinux;
  if (name == "windows") return TargetOs::kWindows;
  error = "unknown os \"" + name + "\"";
  return std::nullopt;
}

/// A spelling's fields as the table holds them, before their values are checked.
struct SpellingText {
  PumpHintSpelling spelling;
  std::string value;
  std::optional<std::string> defaultValue;
  std::string since;
};

/// One row's fields as the table holds them, before their values are checked.
struct RowText {
  PumpHint hint;
  std::vector<std::string> os;
  std::optional<SpellingText> sdl2;
  std::optional<SpellingText> sdl3;
  std::optional<std::pair<std::string, std::string>> compat;  ///< name, value
};

SpellingText spellingText(const Json& json, bool withSince) {
  SpellingText text;
  text.spelling.name = json.at("name").get<std::string>();
  text.value = json.at("value").get<std::string>();
  // The key must be present even when SDL has no default: null says so, while a missing "default"
  // throws and fails the row.
  if (const Json& defaultValue = json.at("default"); !defaultValue.is_null())
    text.defaultValue = defaultValue.get<std::string>();
  text.spelling.file = json.at("file").get<std::string>();
  text.spelling.function = json.at("function").get<std::string>();
  text.spelling.documented = json.at("documented").get<bool>();
  // Without `withSince` the text stays empty, so checkedSpelling has to be called with the same
  // flag: parseVersion would refuse the empty string.
  if (withSince) text.since = json.at("since").get<std::string>();
  return text;
}

/// The fields of `row`; none, with `error` set, when one is missing or of
/// another type.
std::optional<RowText> rowText(const Json& row, std::string& error) {
  // Covers the calls of spellingText as well, which let their exceptions through to here.
  try {
    RowText text;
    text.hint.variant = row.at("variant").get<std::string>();
    // "turned" and "driver" may be missing and then read as empty, but a null or a number there
    // still throws. The other keys are read with at(), which throws when they are missing.
    text.hint.turned = row.value("turned", "");
    text.os = row.at("os").get<std::vector<std::string>>();
    text.hint.driver = row.value("driver", "");
    text.hint.explanation = row.at("explanation").get<std::string>();
    if (const Json& sdl2 = row.at("sdl2"); !sdl2.is_null()) text.sdl2 = spellingText(sdl2, true);
    if (const Json& sdl3 = row.at("sdl3"); !sdl3.is_null()) text.sdl3 = spellingText(sdl3, false);
    if (const Json& compat = row.at("compat"); !compat.is_null())
      text.compat = {compat.at("name").get<std::string>(), compat.at("value").get<std::string>()};
    return text;
  } catch (const Json::exception& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

/// The spelling of `text` with its values checked; none, with `error` set.
std::optional<PumpHintSpelling> checkedSpelling(const SpellingText& text, bool withSince, std::string& error) {
  PumpHintSpelling spelling = text.spelling;
  const std::optional<std::string> value = booleanValue(text.value, error);
  if (!value) return std::nullopt;
  spelling.value = *value;
  // A default of null stays none, which pumpPreset later treats as different from either value.
  if (text.defaultValue) {
    spelling.defaultValue = booleanValue(*text.defaultValue, error);
    if (!spelling.defaultValue) return std::nullopt;
  }
  if (withSince) {
    const std::optional<SdlVersion> since = parseVersion(text.since, error);
    if (!since) return std::nullopt;
    spelling.since = *since;
  }
  return spelling;
}

/// The row `row` of the table; none, with `error` set, naming what is wrong.
std::optional<PumpHint> parseRow(const Json& row, std::string& error) {
  std::optional<RowText> text = rowText(row, error);
  if (!text) return std::nullopt;
  // Only the `hint` member is moved out; `os`, the spellings and `compat` are still read from
  // `text` below.
  PumpHint hint = std::move(text->hint);
  const bool turnedValid = hint.turned.empty() || validVariantName(hint.turned);
  if (!validVariantName(hint.variant) || !turnedValid) {
    // One message serves both names: a bad `turned` is the one reported, even when `variant` is
    // bad too.
    error = "\"" + (turnedValid ? hint.variant : hint.turned) + "\" is not a variant name";
    return std::nullopt;
  }
  // An empty list passes, and gives a row that appliesTo accepts on no platform.
  for (const std::string& name : text->os) {
    const std::optional<TargetOs> os = parseOs(name, error);
    if (!os) return std::nullopt;
    hint.os.push_back(*os);
  }
  // The explanation is copied into the variants' one-line explanations, which a line break would
  // split.
  if (hint.explanation.find('\n') != std::string::npos) {
    error = "explanation of two lines";
    return std::nullopt;
  }
  // The assignment inside the condition stores the checked spelling and tests it at once. An
  // absent spelling skips it and leaves `hint.sdl2` empty, which makes pumpPreset pass over the
  // row for that API.
  if (text->sdl2 && !(hint.sdl2 = checkedSpelling(*text->sdl2, true, error))) return std::nullopt;
  if (text->sdl3 && !(hint.sdl3 = checkedSpelling(*text->sdl3, false, error))) return std::nullopt;
  if (text->compat) {
    const std::optional<std::string> value = booleanValue(text->compat->second, error);
    if (!value) return std::nullopt;
    hint.compat = CompatSpelling{text->compat->first, *value};
  }
  // sdl2-compat runs SDL 3's code: a hint of SDL 3 needs its spelling there.
  if (hint.sdl3.has_value() != hint.compat.has_value()) {
    error = "sdl3 without compat, or compat without sdl3";
    return std::nullopt;
  }
  return hint;
}

// The cast to unsigned char in the lambda matters: std::tolower is undefined for negative values,
// which a plain char can hold for bytes beyond ASCII.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// The spelling whose default and version count for `target`: SDL 3's under sdl2-compat.
const std::optional<PumpHintSpelling>& readingSpelling(const PumpHint& hint, const SdlTarget& target) {
  // Returns a reference into `hint`, valid only as long as the row itself.
  return target.api == SdlApi::kSdl2 ? hint.sdl2 : hint.sdl3;
}

/// The variable and value that the probe's environment gets for `hint`.
EnvironmentChange changeOf(const PumpHint& hint, const SdlTarget& target) {
  // Needs a row for which readingSpelling gave a value. For sdl2-compat that is `sdl3`, and
  // parseRow refuses a row with `sdl3` but no `compat`, so the dereference holds.
  if (target.api == SdlApi::kSdl2Compat) return {hint.compat->name, hint.compat->value};
  const PumpHintSpelling& spelling = *readingSpelling(hint, target);
  return {spelling.name, spelling.value};
}

// Only the target's driver is lowered, so the table's must be lowercase already: "X11" asked for
// matches a row of "x11". With no driver asked for, a row of any driver passes here and
// otherDriver decides.
bool appliesTo(const PumpHint& hint, const SdlTarget& target) {
  if (std::find(hint.os.begin(), hint.os.end(), target.os) == hint.os.end()) return false;
  return hint.driver.empty() || target.videoDriver.empty() || lowered(target.videoDriver) == hint.driver;
}

/// True when `hint` belongs to a video driver other than `chosen`, the one
/// SDL chose with none asked for (empty: not known).
bool otherDriver(const PumpHint& hint, const SdlTarget& target, const std::string& chosen) {
  return target.videoDriver.empty() && !chosen.empty() && !hint.driver.empty() && lowered(chosen) != hint.driver;
}

std::string leftOutAsOtherDriver(const std::string& asked, const PumpHint& hint, const std::string& chosen) {
  std::string note = "left out ";
  note += hint.variant;
  note += " (";
  note += asked;
  note += "): it changes only SDL's ";
  note += hint.driver;
  note += " video driver, and SDL chose ";
  note += chosen;
  note += " here";
  return note;
}

// Prints just major and minor, as parseVersion reads no more than these into `since`.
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
  // `change` already carries the flipped value while `asked` keeps the table's. A row of NAME=1
  // gives "NAME=0, turned around (NAME=1 is SDL 2.26.5's default): ...".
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
  // Relies on turnedAround giving the variant exactly one change, with a value set.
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

std::optional<std::vector<PumpHint>> parsePumpHints(std::string_view json, std::string& error) {
  Json table;
  try {
    table = Json::parse(json.begin(), json.end());
  } catch (const Json::exception& failure) {
    error = std::string("pump hints: ") + failure.what();
    return std::nullopt;
  }
  const auto rows = table.find("hints");
  // The order of the tests matters: `rows` is dereferenced only once it is known not to be the
  // end. An empty array passes and gives an empty table.
  if (!table.is_object() || rows == table.end() || !rows->is_array()) {
    error = "pump hints: no array \"hints\"";
    return std::nullopt;
  }
  std::vector<PumpHint> hints;
  for (const Json& row : *rows) {
    std::optional<PumpHint> hint = parseRow(row, error);
    if (!hint) {
      // The row may have failed because it is not an object or has no usable name, so the name is
      // looked up with care and "?" stands in for it.
      const auto variant = row.is_object() ? row.find("variant") : row.end();
      std::string where = "pump hints, row " + std::to_string(hints.size() + 1) + " (";
      where += variant != row.end() && variant->is_string() ? variant->get<std::string>() : std::string("?");
      where += "): ";
      // parseRow's message knows nothing of its place, so that goes in front. With two rows
      // already stored, the third failing gives "pump hints, row 3 (name): ...".
      error.insert(0, where);
      return std::nullopt;
    }
    hints.push_back(std::move(*hint));
  }
  return hints;
}

std::optional<std::vector<PumpHint>> pumpHints(std::string& error) {
  std::optional<std::vector<PumpHint>> hints = parsePumpHints(kPumpHintsJson, error);
  // Completes the prefix from parsePumpHints: "the built-in pump hints, row 3 ...".
  if (!hints) error = "the built-in " + error;
  return hints;
}

std::string describeSdl(const SdlTarget& target) {
  // A default-constructed version means unknown. Only then is `major` printed, and sdl2-compat
  // counts as 3 there: "SDL 3 (version unknown) through sdl2-compat".
  const bool known = target.version != SdlVersion{};
  const char* const major = target.api == SdlApi::kSdl2 ? "2" : "3";
  std::string text = known ? "SDL " + versionText(target.version) : std::string("SDL ") + major + " (version unknown)";
  if (target.api == SdlApi::kSdl2Compat) text += " through sdl2-compat";
  return text;
}

Preset pumpPreset(const std::vector<PumpHint>& hints, const SdlTarget& target, const std::string& chosen) {
  Preset preset;
  const std::string sdl = describeSdl(target);
  for (const PumpHint& hint : hints) {
    const std::optional<PumpHintSpelling>& reading = readingSpelling(hint, target);
    if (!reading || !appliesTo(hint, target)) continue;
    EnvironmentChange change = changeOf(hint, target);
    // Built before `change` can be flipped below, so that notes can quote the table's own setting.
    std::string asked = change.name;
    asked += "=";
    asked += *change.value;
    // An unknown version reads as the newest: a hint it lacks only measures nothing.
    if (otherDriver(hint, target, chosen)) {
      // Tested first, so a row of another driver is reported as that even when it is also too new
      // or already the default.
      preset.notes.push_back(leftOutAsOtherDriver(asked, hint, chosen));
    } else if (target.version != SdlVersion{} && target.version < reading->since) {
      // The comparison is strict: a target at exactly `since` goes on to the tests of the default.
      preset.notes.push_back(leftOutAsOlder(asked, sdl, reading->since));
    } else if (reading->defaultValue != reading->value) {
      // A default of none compares unequal to any value, so a hint that SDL leaves unset becomes a
      // plain variant.
      preset.variants.push_back({hint.variant, {change}, asked + ": " + hint.explanation});
    } else if (hint.turned.empty()) {
      preset.notes.push_back(leftOutAsDefault(asked, sdl));
    } else {
      // booleanValue let only "0" and "1" through, so this flip covers every case. It flips the
      // value for the environment, which under sdl2-compat is the `compat` one and not
      // `reading->value`.
      change.value = *change.value == "0" ? "1" : "0";
      Variant turned = turnedAround(hint, change, asked, sdl);
      // The note reads `turned`, so it has to be written before the variant is moved away.
      preset.notes.push_back(turnedNote(turned, asked, sdl));
      preset.variants.push_back(std::move(turned));
    }
  }
  return preset;
}
