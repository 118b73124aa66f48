// The SDL hints that take a piece of work out of SDL's event pump, as the
// table sweep/pump_hints.json has them (compiled in; the same file that
// tests/pump_hints_source_test.py checks against SDL's sources), and the
// variants of --preset pump that they give for the SDL a probe runs on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sweep/sdl_target.h"
#include "sweep/variant.h"

/// The text of sweep/pump_hints.json, as built in.
extern const char* const kPumpHintsJson;

/// A hint as one SDL major reads it.
struct PumpHintSpelling {
  std::string name;                         ///< the variable, as that SDL reads it
  std::string value;                        ///< "0" or "1": the value that takes the work away
  std::optional<std::string> defaultValue;  ///< SDL's default; none: unset, read only when set
  std::string file;                         ///< the source file of SDL that reads it
  std::string function;                     ///< the definition in `file` that reads it
  bool documented = false;                  ///< SDL_hints.h defines it
  SdlVersion since;                         ///< the first version known to read it; zero: any

  bool operator==(const PumpHintSpelling&) const = default;
};

/// What an SDL 2 program's environment holds for SDL 3 under sdl2-compat to see a hint.
struct CompatSpelling {
  std::string name;
  std::string value;

  bool operator==(const CompatSpelling&) const = default;
};

/// One row of the table.
struct PumpHint {
  std::string variant;  ///< the variant's name
  std::string turned;   ///< the name of the variant measuring the other way; empty: none
  std::vector<TargetOs> os;
  std::string driver;       ///< the video driver it belongs to; empty: any
  std::string explanation;  ///< one line: what the value takes out of the pump
  std::optional<PumpHintSpelling> sdl2;
  std::optional<PumpHintSpelling> sdl3;
  std::optional<CompatSpelling> compat;

  bool operator==(const PumpHint&) const = default;
};

/// The rows of a table in the form of sweep/pump_hints.json; none, with
/// `error` naming the row and the field that is wrong.
std::optional<std::vector<PumpHint>> parsePumpHints(std::string_view json, std::string& error);

/// The built-in table; none, with `error` set, when it does not parse (a
/// fault of the build: the tests parse the same file).
std::optional<std::vector<PumpHint>> pumpHints(std::string& error);

/// The variants of --preset pump, and what was changed or left out and why:
/// one line each, for standard error.
struct Preset {
  std::vector<Variant> variants;
  std::vector<std::string> notes;
};

/// One variant per row of `hints` that the SDL of `target` reads on its
/// platform and, for a row of one video driver, with that driver asked for
/// (or none asked for). A row whose value is already that SDL's default
/// becomes the variant measuring the other way, named by `turned`, or is
/// left out without one; a row of SDL 2 newer than the target's version is
/// left out. With no driver asked for, `chosen` is the one SDL chose here
/// (empty: not known): a row of another driver changes nothing the probe
/// runs and is left out. Each left out or turned with a note.
Preset pumpPreset(const std::vector<PumpHint>& hints, const SdlTarget& target, const std::string& chosen = {});

/// "SDL 2.26.5", "SDL 3.4.14 through sdl2-compat", "SDL 2 (version unknown)".
std::string describeSdl(const SdlTarget& target);
