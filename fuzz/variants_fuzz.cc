// libFuzzer target of the sweep's variants: arbitrary bytes read as a
// --variants file and as one --variant spec. What is accepted must be a
// variant the sweep can run (a valid name, at least one change, valid
// variable names, values without a comma or a NUL byte), must read back the
// same from its own spec, and must set the probe's environment as its
// changes say, in order; what is refused must say where. A violation aborts,
// which libFuzzer reports with the input that caused it.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/variant.h"

namespace {

[[noreturn]] void violated(const char* what, std::string_view detail) {
  (void)std::fprintf(stderr, "%s: \"%.*s\"\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool validVariable(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front())) != 0) return false;
  for (const char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  return true;
}

/// The --variant spec that gives `variant`.
std::string specOf(const Variant& variant) {
  std::string spec = variant.name + ":";
  for (std::size_t index = 0; index < variant.changes.size(); ++index) {
    if (index > 0) spec += ',';
    spec += variant.changes[index].name + "=" + variant.changes[index].value.value_or("");
  }
  return spec;
}

/// The variables of an environment, each with its value; a name met twice
/// is a violation.
std::map<std::string, std::string> variablesOf(const std::vector<std::string>& environment) {
  std::map<std::string, std::string> variables;
  for (const std::string& entry : environment) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos) violated("an environment entry without '='", entry);
    if (!variables.emplace(entry.substr(0, equals), entry.substr(equals + 1)).second)
      violated("a variable set twice in the environment", entry);
  }
  return variables;
}

void checkVariant(const Variant& variant) {
  if (!validVariantName(variant.name)) violated("an invalid variant name accepted", variant.name);
  if (variant.changes.empty()) violated("a variant without a change accepted", variant.name);
  for (const EnvironmentChange& change : variant.changes) {
    if (!validVariable(change.name)) violated("an invalid variable name accepted", change.name);
    if (change.value && (change.value->empty() || change.value->find_first_of(std::string_view(",\0", 2)) !=
                                                      std::string::npos))
      violated("a value with a comma or a NUL byte accepted", *change.value);
  }
  std::string error;
  const std::optional<Variant> again = parseVariant(specOf(variant), error);
  if (!again || !(*again == variant)) violated("a variant that does not read back", specOf(variant));

  const std::vector<std::string> base = {"HOME=/root", "PATH=/usr/bin:/bin", "SDL_VIDEODRIVER=x11"};
  std::map<std::string, std::string> expected = variablesOf(base);
  for (const EnvironmentChange& change : variant.changes) {
    if (change.value)
      expected[change.name] = *change.value;
    else
      expected.erase(change.name);
  }
  if (variablesOf(applyChanges(base, variant.changes)) != expected)
    violated("an environment that is not what the changes say", specOf(variant));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::istringstream file(text);
  std::string error;
  const std::optional<std::vector<Variant>> read = readVariants(file, "fuzz.txt", error);
  if (read) {
    for (const Variant& variant : *read) checkVariant(variant);
  } else if (!error.starts_with("fuzz.txt:")) {
    violated("a refusal that does not name the file", error);
  }

  std::string refusal;
  const std::optional<Variant> spec = parseVariant(text, refusal);
  if (spec)
    checkVariant(*spec);
  else if (refusal.empty())
    violated("a refusal without a reason", text);
  return 0;
}
