/*
 * Turns text, library paths and driver names into variants, and applies a variant's changes to a
 * list of NAME=VALUE entries. Written variants go through parseVariant, which readVariants calls
 * for each line it doesn't skip; sdlVariant and driverVariant build theirs directly and take a
 * usable name from variantNameOf. Nothing is kept between calls. The parsers report failure as an
 * empty optional, with the reason in the caller's error string.
 */
#include "sweep/variant.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>

namespace {

// The cast is needed because isalnum is undefined for a negative char, which a byte above 0x7F is
// where char is signed.
bool nameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '+' || c == '-';
}

bool validVariableName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; });
}

std::string_view trimmed(std::string_view text) {
  // The result is a view into the caller's text and lives no longer than it. The \r in the set
  // drops what getline leaves of a CR LF line end.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::string folderOf(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.rfind('/');
#endif
  // A slash at index 0 is kept, so "/x.so" gives "/" and not an empty folder; "lib/x.so" gives
  // "lib", and a bare "x.so" gives ".".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string fileNameOf(const std::string& path) {
#ifdef _WIN32
  const std::size_t slash = path.find_last_of("/\\");
#else
  const std::size_t slash = path.rfind('/');
#endif
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool validVariantName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), nameCharacter);
}

std::string variantNameOf(std::string_view text) {
  // The cut comes first and each replacement is byte for byte, so the length stays within 64: "a/b
  // c" becomes "a-b-c". Different texts can end up with the same name.
  std::string name(text.substr(0, 64));
  std::replace_if(name.begin(), name.end(), [](char c) { return !nameCharacter(c); }, '-');
  return name.empty() ? std::string("-") : name;
}

std::optional<Variant> parseVariant(std::string_view text, std::string& error) {
  // Only the first colon splits, so values may hold colons: "a:P=/x:/y" is variant a with P set to
  // /x:/y.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    error = "\"" + std::string(text) + "\" is not NAME:VAR=VALUE[,VAR=VALUE...]";
    return std::nullopt;
  }
  const std::string_view name = text.substr(0, colon);
  if (!validVariantName(name)) {
    error = "\"" + std::string(name) + "\" is not a variant name: 1 to 64 of the characters A-Z a-z 0-9 . _ + -";
    return std::nullopt;
  }
  Variant variant{std::string(name), {}, {}};
  std::string_view rest = text.substr(colon + 1);
  if (rest.empty()) {
    error = "variant " + variant.name + " changes nothing";
    return std::nullopt;
  }
  // Each pass takes the text up to the next comma. After a trailing comma, as in "a:X=1,", the
  // last pass sees an empty change and refuses it for its missing equals sign.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view change = rest.substr(0, comma);
    const std::size_t equals = change.find('=');
    const std::string_view variable = change.substr(0, equals);
    // The npos test must come before the value is cut out: npos + 1 wraps to 0, which would make
    // the whole change its own value. Later equals signs belong to the value, so X=a=b sets X to
    // a=b.
    if (equals == std::string_view::npos || !validVariableName(variable)) {
      error = "variant " + variant.name + ": \"" + std::string(change) + "\" is not VAR=VALUE (or VAR= to unset VAR)";
      return std::nullopt;
    }
    const std::string_view value = change.substr(equals + 1);
    // The environment would end the value at it, or on Windows start another
    // variable there.
    if (value.find('\0') != std::string_view::npos) {
      error = "variant " + variant.name + ": the value of " + std::string(variable) + " holds a NUL byte";
      return std::nullopt;
    }
    variant.changes.push_back(
        {std::string(variable), value.empty() ? std::nullopt : std::optional<std::string>(std::string(value))});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return variant;
}

std::optional<std::vector<Variant>> readVariants(std::istream& input, const std::string& source,
                                                 std::string& error) {
  std::vector<Variant> variants;
  std::string line;
  // Skipped lines are counted too, so the number in an error is the line's place in the input.
  for (std::uint64_t number = 1; std::getline(input, line); ++number) {
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    std::string refusal;
    std::optional<Variant> variant = parseVariant(text, refusal);
    if (!variant) {
      error = source;
      error.append(":").append(std::to_string(number)).append(": ").append(refusal);
      return std::nullopt;
    }
    variants.push_back(std::move(*variant));
  }
  // getline ends the loop at the end of input and on a read error alike; bad() tells them apart,
  // so a partial list isn't returned as complete.
  if (input.bad()) {
    error = source + ": cannot be read";
    return std::nullopt;
  }
  return variants;
}

std::vector<std::string> applyChanges(const std::vector<std::string>& base,
                                      const std::vector<EnvironmentChange>& changes) {
  std::vector<std::string> environment = base;
  for (const EnvironmentChange& change : changes) {
    // The equals sign in the prefix keeps a change to PATH from matching PATHEXT=...
    const std::string prefix = change.name + "=";
    const auto entry = std::find_if(environment.begin(), environment.end(),
                                    [&](const std::string& item) { return item.starts_with(prefix); });
    // The search is repeated for each change, so a later change sees the earlier ones: {A=1, B=2}
    // with B=3, A unset and C=4 gives {B=3, C=4}.
    if (!change.value) {
      if (entry != environment.end()) environment.erase(entry);
    } else if (entry != environment.end()) {
      *entry = prefix + *change.value;
    } else {
      environment.push_back(prefix + *change.value);
    }
  }
  return environment;
}

Variant sdlVariant(const std::string& path, bool (*exists)(const std::string& path), const std::string& sdl3Path) {
  const std::string folder = folderOf(path);
  const std::string file = fileNameOf(path);
  Variant variant{variantNameOf("sdl-" + file), {}, "the probe on " + path};
#ifdef _WIN32
  const char* sdl3 = "SDL3.dll";
  // sdl2-compat loads SDL3.dll by name; the search takes in PATH.
  const char* searchPath = "PATH";
  const char separator = ';';
#else
  const char* sdl3 = "libSDL3.so.0";
  // sdl2-compat dlopens libSDL3.so.0 by name, which LD_LIBRARY_PATH steers.
  const char* searchPath = "LD_LIBRARY_PATH";
  const char separator = ':';
#endif
  // Only the file name is searched, so a folder with SDL3 in its name doesn't count.
  const bool isSdl3 = file.find("SDL3") != std::string::npos;
  // The SDL that the probe links hands every call to the library named here.
  variant.changes.push_back({isSdl3 ? "SDL3_DYNAMIC_API" : "SDL_DYNAMIC_API", path});
  // Order decides which library is found first: /a/libSDL2.so with /b/libSDL3.so.0 and a current
  // value of /c gives /a:/b:/c.
  std::string search = folder;
  // sdl2-compat's SDL 3 kept in a folder of its own is found there too.
  if (!sdl3Path.empty()) search += separator + folderOf(sdl3Path);
  // An empty current value is left out, since an empty entry in LD_LIBRARY_PATH means the working
  // directory.
  if (const char* current = std::getenv(searchPath); current != nullptr && *current != '\0')
    search += separator + std::string(current);
  variant.changes.push_back({searchPath, search});
  // An SDL3 beside sdl2-compat is the one meant, even where another SDL3 is
  // found first: its dynamic API then hands over to this one.
  const std::string besideSdl3 = folder + "/" + sdl3;
  // A given sdl3Path wins and exists isn't asked. When path is itself an SDL3, SDL3_DYNAMIC_API
  // was already set above.
  if (!isSdl3 && !sdl3Path.empty()) variant.changes.push_back({"SDL3_DYNAMIC_API", sdl3Path});
  else if (!isSdl3 && exists(besideSdl3)) variant.changes.push_back({"SDL3_DYNAMIC_API", besideSdl3});
  return variant;
}

// The driver skips parseVariant, so a comma stays in its value: "x11,wayland" is passed on whole
// under the name driver-x11-wayland.
Variant driverVariant(const std::string& driver) {
  return {variantNameOf("driver-" + driver), {{"SDL_VIDEODRIVER", driver}}, "SDL's " + driver + " video driver"};
}
