/*
 * Builds, writes and reads the JSON record that lies beside a capture. programOrigin, sdlHints and
 * hostName yield parts of a CaptureOrigin, which writeOrigin serialises through originJson.
 * Reading takes two steps: readOriginText fetches the raw text, and originFromJson checks and
 * parses it. The small readers in the unnamed namespace share one convention: a member of the
 * wrong type fails with `error` set, while an absent or null one passes unless it is required.
 */
#include "model/origin.h"

#include <array>
#include <fstream>
#include <utility>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using Json = nlohmann::ordered_json;

/// The probes and the wait each makes after every pass (ms; 0: none).
constexpr std::array<std::pair<std::string_view, unsigned>, 3> kProbes{{
    {"pollmeter", 0},
    {"pollmeter-500", 500},
    {"pollmeter-1000", 1000},
}};

Json optionalText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

/// The string member `key` of `object` into `value`; false, with `error`
/// set, when it is there and no string (or null, where `nullable`), or
/// missing where `required`.
bool readText(const Json& object, const char* key, std::optional<std::string>& value, bool required,
              std::string& error) {
  const auto found = object.find(key);
  // Null counts as absent because originJson writes null for what is not known; a record it wrote
  // must read back.
  if (found == object.end() || found->is_null()) {
    if (!required) return true;
    error = std::string("no \"") + key + "\"";
    return false;
  }
  if (!found->is_string()) {
    error = std::string("\"") + key + "\" is not a string";
    return false;
  }
  value = found->get<std::string>();
  return true;
}

/// As readText, into a string that stays empty when the member is absent.
bool readText(const Json& object, const char* key, std::string& value, std::string& error) {
  std::optional<std::string> read;
  if (!readText(object, key, read, false, error)) return false;
  value = read.value_or("");
  return true;
}

/// The object member `key` of `document`: none when it is absent or null;
/// false, with `error` set, when it is there and no object.
bool findObject(const Json& document, const char* key, const Json*& object, std::string& error) {
  // Cleared first, so that a true return with a null pointer tells the caller that the member is
  // absent. Otherwise the pointer refers into `document` and is valid only as long as that lives.
  object = nullptr;
  const auto found = document.find(key);
  if (found == document.end() || found->is_null()) return true;
  if (!found->is_object()) {
    error = std::string("\"") + key + "\" is not an object";
    return false;
  }
  object = &*found;
  return true;
}

std::optional<ProgramOrigin> programFromJson(const Json& document, std::string& error) {
  const Json* program = nullptr;
  if (!findObject(document, "program", program, error)) return std::nullopt;
  if (program == nullptr) {
    error = "no \"program\"";
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (!readText(*program, "name", name, true, error)) return std::nullopt;
  // The name can be dereferenced because readText was called with required set, so success means
  // that it holds a value. Pace and wait start as none and stay so when the record does not give
  // them.
  ProgramOrigin origin{*name, std::nullopt, std::nullopt};
  if (const auto paced = program->find("paced"); paced != program->end() && !paced->is_null()) {
    if (!paced->is_boolean()) {
      error = "\"paced\" is not true, false or null";
      return std::nullopt;
    }
    origin.paced = paced->get<bool>();
  }
  if (const auto wait = program->find("wait_ms"); wait != program->end() && !wait->is_null()) {
    // The unsigned test turns away negative numbers and fractions, and the limit of 3,600,000 ms
    // (one hour) keeps the value well within unsigned for the conversion below.
    if (!wait->is_number_unsigned() || wait->get<std::uint64_t>() > 3'600'000) {
      error = "\"wait_ms\" is not a number of milliseconds";
      return std::nullopt;
    }
    origin.waitMs = wait->get<unsigned>();
  }
  return origin;
}

/// The "sdl" member: none, and true, when it is null or absent.
bool sdlFromJson(const Json& document, std::optional<SdlOrigin>& sdl, std::string& error) {
  const Json* object = nullptr;
  if (!findObject(document, "sdl", object, error)) return false;
  if (object == nullptr) return true;
  std::optional<std::string> api;
  std::optional<std::string> version;
  // Both members are required once "sdl" is an object, so a record has either a full SDL entry or
  // none.
  if (!readText(*object, "api", api, true, error) || !readText(*object, "version", version, true, error))
    return false;
  sdl = SdlOrigin{*api, *version};
  return true;
}

bool hintsFromJson(const Json& document, std::map<std::string, std::string>& hints, std::string& error) {
  const Json* object = nullptr;
  if (!findObject(document, "hints", object, error)) return false;
  if (object == nullptr) return true;
  // One value that is not a string rejects the whole record; the hints read before it are already
  // in the map, but originFromJson then returns none.
  for (const auto& [name, value] : object->items()) {
    if (!value.is_string()) {
      error = "the hint \"" + name + "\" is not a string";
      return false;
    }
    hints[name] = value.get<std::string>();
  }
  return true;
}

bool machineFromJson(const Json& document, MachineOrigin& machine, std::string& error) {
  const Json* object = nullptr;
  if (!findObject(document, "machine", object, error)) return false;
  if (object == nullptr) return true;
  // None of the three is required: a missing one leaves its string empty.
  return readText(*object, "host", machine.host, error) && readText(*object, "cpu_model", machine.cpuModel, error) &&
         readText(*object, "kernel", machine.kernel, error);
}

/// The schema member: kOriginSchema, or else false with `error` set.
bool schemaFits(const Json& document, std::string& error) {
  const auto schema = document.find("schema");
  // A fraction or a string does not pass as a schema, so the comparison below works on a true
  // integer.
  if (schema == document.end() || !schema->is_number_integer()) {
    error = "no \"schema\" number";
    return false;
  }
  if (schema->get<std::int64_t>() != kOriginSchema) {
    error = "schema " + std::to_string(schema->get<std::int64_t>()) + ", where this program reads schema " +
            std::to_string(kOriginSchema);
    return false;
  }
  return true;
}

}  // namespace

std::filesystem::path originPathOf(const std::filesystem::path& capture) {
  std::filesystem::path path = capture;
  // += appends to the path's text without a separator, where /= would make the suffix a file
  // inside a directory. The capture's own extension stays, so a.txt and a.csv get different
  // records.
  path += ".origin.json";
  return path;
}

ProgramOrigin programOrigin(std::string_view path) {
  std::filesystem::path file = std::filesystem::path(path).filename();
  // Only a final .exe goes; any other extension remains part of the name and so keeps it from
  // matching a probe.
  if (file.extension() == ".exe" || file.extension() == ".EXE") file.replace_extension();
  ProgramOrigin origin{file.string(), std::nullopt, std::nullopt};
  for (const auto& [name, wait] : kProbes) {
    // "pollmeter-500" becomes paced with 500 ms, and "pollmeter" becomes unpaced with no wait. A
    // name not in the table leaves both as none, which means unknown, not unpaced.
    if (origin.name != name) continue;
    origin.paced = wait != 0;
    if (wait != 0) origin.waitMs = wait;
  }
  return origin;
}

std::map<std::string, std::string> sdlHints(const std::vector<std::string>& environment) {
  std::map<std::string, std::string> hints;
  for (const std::string& entry : environment) {
    // The first '=' ends the name, so a value may itself contain '='. An entry without one is
    // skipped, and of two entries with the same name the later wins.
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || !entry.starts_with("SDL_")) continue;
    hints[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  return hints;
}

std::string hostName() {
#ifdef _WIN32
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // GetComputerNameA takes the buffer's size in `size` and replaces it with the name's length,
  // without the terminating zero, which is why the string is built from it.
  DWORD size = sizeof name;
  return GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
#else
  std::array<char, 256> name{};
  // One byte less than the array is offered, so the last stays zero and the name is terminated
  // even if the system cuts it short.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
#endif
}

nlohmann::ordered_json originJson(const CaptureOrigin& origin) {
  const ProgramOrigin& program = origin.program;
  // Starts as an empty object rather than a default Json, which would be null, so that a capture
  // without hints is written as {}.
  Json hints = Json::object();
  for (const auto& [name, value] : origin.hints) hints[name] = value;
  // The ordered JSON type keeps members in the order given here. Unknown values are written as
  // null, so each member is present in every record; host, CPU model and kernel are written as
  // empty strings instead.
  return {{"schema", kOriginSchema},
          {"written_by", origin.writtenBy},
          {"pollmeter_version", origin.pollmeterVersion.empty() ? Json(nullptr) : Json(origin.pollmeterVersion)},
          {"program",
           {{"name", program.name},
            {"paced", program.paced ? Json(*program.paced) : Json(nullptr)},
            {"wait_ms", program.waitMs ? Json(*program.waitMs) : Json(nullptr)}}},
          {"sdl", origin.sdl ? Json{{"api", origin.sdl->api}, {"version", origin.sdl->version}} : Json(nullptr)},
          {"video_driver", optionalText(origin.videoDriver)},
          {"hints", std::move(hints)},
          {"machine",
           {{"host", origin.machine.host}, {"cpu_model", origin.machine.cpuModel}, {"kernel", origin.machine.kernel}}}};
}

std::optional<CaptureOrigin> originFromJson(std::string_view text, std::string& error) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line turns
  // into an ordinary error.
  const Json document = Json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  // Checked before any other member, so that a record of another layout is reported as such and
  // not as one with a missing or mistyped member.
  if (!schemaFits(document, error)) return std::nullopt;
  CaptureOrigin origin;
  std::optional<ProgramOrigin> program = programFromJson(document, error);
  if (!program) return std::nullopt;
  origin.program = std::move(*program);
  // The chain stops at the first reader that fails, so `error` describes that member and is not
  // overwritten by a later one.
  if (!readText(document, "written_by", origin.writtenBy, error) ||
      !readText(document, "pollmeter_version", origin.pollmeterVersion, error) ||
      !readText(document, "video_driver", origin.videoDriver, false, error) || !sdlFromJson(document, origin.sdl, error) ||
      !hintsFromJson(document, origin.hints, error) || !machineFromJson(document, origin.machine, error))
    return std::nullopt;
  return origin;
}

bool writeOrigin(const std::filesystem::path& capture, const CaptureOrigin& origin, std::string& error) {
  const std::filesystem::path path = originPathOf(capture);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, which a host name
  // or hint may hold; the default handler would throw.
  file << originJson(origin).dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
  // One test covers opening, writing and flushing: a stream that failed to open ignores the output
  // and still reports failure here.
  if (file.flush()) return true;
  error = "cannot write " + path.string();
  return false;
}

std::optional<std::string> readOriginText(const std::filesystem::path& capture) {
  std::ifstream file(originPathOf(capture), std::ios::binary);
  if (!file) return std::nullopt;
  // One byte over the limit, so a caller can tell a text of exactly kLargestOrigin bytes from a
  // larger one by its size.
  std::string text(kLargestOrigin + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail bits but not bad, so the usual short read
  // passes, and gcount gives the real length.
  if (file.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

std::string originText(const CaptureOrigin& origin) {
  const ProgramOrigin& program = origin.program;
  std::string text = program.name;
  // An unknown pace adds nothing to the name, so the text does not present such a program as
  // free-running.
  if (program.paced)
    text += *program.paced ? " (paced" + (program.waitMs ? ", " + std::to_string(*program.waitMs) + " ms" : "") + ")"
                           : " (free-running)";
  if (origin.sdl) text += " on SDL " + origin.sdl->version + " (" + origin.sdl->api + ")";
  // The joining word depends on the SDL part: ", video driver x11" after it, " on video driver
  // x11" straight after the program.
  if (origin.videoDriver) text += std::string(origin.sdl ? "," : " on") + " video driver " + *origin.videoDriver;
  return text;
}
