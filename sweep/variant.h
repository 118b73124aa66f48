// A variant: a name, changes to the probe's environment, and what the
// changes take away, shown beside the variant's figures.
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One change to the environment: `name` set to `value`, or unset.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;  ///< none: the variable is unset

  bool operator==(const EnvironmentChange&) const = default;
};

struct Variant {
  std::string name;  ///< [A-Za-z0-9._+-], 1 to 64 characters: also a file name
  std::vector<EnvironmentChange> changes;
  std::string explanation;  ///< one line; empty when there is none
  /// The probe (a path) this variant runs instead of the sweep's: the SDL 3
  /// program of --sdl 3.4-native; none: the sweep's.
  std::optional<std::string> program = std::nullopt;
  /// The SDL library files (absolute, links resolved) that every run's probe
  /// must have loaded; empty: not checked.
  std::vector<std::string> sdlLibraries = {};

  bool operator==(const Variant&) const = default;
};

/// True when `name` may name a variant (see Variant::name).
bool validVariantName(std::string_view name);

/// Parses "NAME:VAR=VALUE[,VAR=VALUE...]"; "VAR=" unsets VAR. Variable names
/// are [A-Za-z_][A-Za-z0-9_]*; a value holds no comma and no NUL byte.
/// None, with `error` set, when `text` is not such a variant.
std::optional<Variant> parseVariant(std::string_view text, std::string& error);

/// Parses one variant per line of `input`, named "SOURCE:LINE" in errors;
/// blank lines and lines starting with # are skipped. Returns the variants,
/// or none with `error` set at the first bad line.
std::optional<std::vector<Variant>> readVariants(std::istream& input, const std::string& source,
                                                 std::string& error);

/// The environment `base` ("NAME=VALUE" entries) with `changes` applied in
/// order; the entries of unchanged variables keep their order.
std::vector<std::string> applyChanges(const std::vector<std::string>& base,
                                      const std::vector<EnvironmentChange>& changes);

/// The variant of --sdl PATH: what the loader, SDL's dynamic API and
/// sdl2-compat need to run the probe on the library at `path` (absolute);
/// `sdl3` (absolute) is the SDL 3 that sdl2-compat at `path` is to load;
/// empty: the libSDL3 beside `path` when `exists` finds one there (the seam
/// for tests).
Variant sdlVariant(const std::string& path, bool (*exists)(const std::string& path), const std::string& sdl3 = {});

/// The variant of --driver NAME: SDL_VIDEODRIVER=NAME.
Variant driverVariant(const std::string& driver);

/// A name made of `text` for a generated variant: characters outside
/// Variant::name's set become '-', cut to 64.
std::string variantNameOf(std::string_view text);
