// What pollmeter-summary and pollmeter-sweep do alike with their command
// lines and with a failure that nothing else caught.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/output.h"

/// Parses `argv` into `app`'s options. Returns the status to exit with at
/// once: 0 after --help or --version (written to standard output), or
/// `usageStatus` after a usage error (CLI11's message on standard error);
/// nothing when the program is to go on.
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, int usageStatus);

/// Takes a counter frequency as parseFrequency reads it, and hands it on
/// as its decimal digits; a usage error for any other text.
CLI::Validator counterFrequency();

/// Checks --plot's FILE by plotPathFits: its message when the name cannot be
/// the plot's.
CLI::Validator plotPath();

/// The long option of `app` nearest to `given` ("--motion" or
/// "--motion=1000"), within two edits and fewer than half its letters;
/// none when no option is.
std::optional<std::string> nearestOption(const CLI::App& app, std::string_view given);

/// How one option stands to others, each named by its long name ("--json").
struct OptionRule {
  std::string option;
  std::vector<std::string> excludes;  ///< none of these may be given with it
  std::vector<std::string> needs;     ///< each of these must be given with it
};

/// Puts each of `rules` on `app`'s options, which must all be declared;
/// CLI11 then refuses a command line that breaks one, and the help names it.
void addOptionRules(CLI::App& app, const std::vector<OptionRule>& rules);

/// Adds --threshold, which sets `thresholdPercent`, and --markdown and
/// --bmf, which set `format`; the two outputs exclude `json`, `csv` and each
/// other. `row` names what a table row is ("capture").
void addComparisonOptions(CLI::App& app, double& thresholdPercent, OutputFormat& format, CLI::Option* json,
                          CLI::Option* csv, const std::string& row);

/// Returns what `body` returns; an exception that escapes it is written as
/// "PROGRAM: WHAT" to standard error, and gives `failedStatus`.
int runReportingFailure(const char* program, int failedStatus, const std::function<int()>& body);
