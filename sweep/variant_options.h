// pollmeter-sweep's options that give variants, and the order in which the
// command line gives them.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

/// One occurrence of an option that gives variants.
struct VariantArgument {
  enum class Kind { kText, kFile, kSdl, kDriver, kPreset };
  Kind kind;          ///< --variant, --variants, --sdl, --driver, --preset
  std::string value;  ///< as given: SPEC, FILE, PATH or NAME
  bool operator==(const VariantArgument&) const = default;
};

/// Adds --variant, --variants, --no-default, --sdl, --driver and --preset
/// to an App, in that order in its help. Each of the five that give variants
/// may be given any number of times, one value an occurrence. The options
/// write into this object, so it stays where it was made.
class VariantOptions {
 public:
  explicit VariantOptions(CLI::App& app);
  VariantOptions(const VariantOptions&) = delete;
  VariantOptions& operator=(const VariantOptions&) = delete;

  /// After parsing: every occurrence of the five, in the order of the
  /// command line, whatever option gives it.
  std::vector<VariantArgument> given() const;
  /// --no-default: the first variant given is the baseline.
  bool noDefault() const { return noDefault_; }

 private:
  const CLI::App& app_;
  std::vector<std::string> texts_;
  std::vector<std::string> files_;
  std::vector<std::string> sdls_;
  std::vector<std::string> drivers_;
  std::vector<std::string> presets_;
  bool noDefault_ = false;
  /// Each option with its kind and the values it collects.
  struct Source {
    CLI::Option* option;
    VariantArgument::Kind kind;
    const std::vector<std::string>* values;
  };
  std::vector<Source> sources_;
};
