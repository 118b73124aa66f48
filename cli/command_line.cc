/*
 * Turns the program's arguments into either filled-in options or an exit status, and supplies
 * option pieces for its commands. The caller first registers options on the CLI11 app, then adds
 * the rules between them, then parses; the validators and flag callbacks run inside that parse and
 * write through references the caller owns. When parsing fails, the unexpected arguments are
 * listed in the order given and each is compared with the registered long names for a hint. A
 * separate wrapper around the command's work turns exceptions into a status.
 */
#include "cli/command_line.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string_view>
#include <vector>

#include "formats/plot.h"
#include "formats/table.h"
#include "model/frequency.h"
#include "model/printable.h"

namespace {

/// The edits (a letter put in, left out, changed, or two side by side
/// swapped) that make `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`; row and
  // column 0 stand for the empty prefix, hence the + 1 in both sizes.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap costs one edit on top of the prefixes before both letters: --jsno against --json
      // ends at d[4][4] + 1 = 1, where two changed letters would cost 2. The tests i > 1 and j > 1
      // keep the indices from wrapping below 0.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

/// What the text of a usage error says, the arguments not expected in the
/// order given (CLI11 2.1 lists them last first).
std::string usageText(const CLI::App& app, const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) == nullptr) return error.what();
  const std::vector<std::string> extras = app.remaining();
  std::string text = extras.size() == 1 ? "The following argument was not expected:"
                                        : "The following arguments were not expected:";
  for (const std::string& extra : extras) text += " " + extra;
  return text;
}

}  // namespace

std::optional<std::string> nearestOption(const CLI::App& app, std::string_view given) {
  // Without '=' find gives npos and the whole text stays; --jsno=x is compared as --jsno.
  given = given.substr(0, given.find('='));
  if (!given.starts_with("--") || given.size() < 4) return std::nullopt;
  std::optional<std::string> nearest;
  std::size_t best = 0;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      const std::string spelled = "--" + name;
      // Within two edits, and fewer than half the name's letters: --jsno is
      // --json, --foo is nothing.
      const std::size_t distance = editDistance(given, spelled);
      // The dashes count in neither `name` nor the distance, as both spellings have them. For
      // json, one edit passes (2 < 4) and two do not (4 < 4), so two edits need a name of five
      // letters or more. On a tie the option registered first stays.
      if (distance <= 2 && distance * 2 < name.size() && (!nearest || distance < best)) {
        nearest = spelled;
        best = distance;
      }
    }
  }
  return nearest;
}

// Empty means parsed, go on; a value is the status to exit with at once. Help and version are
// ParseErrors too in CLI11, so their handlers must stay ahead of the general one or they would end
// as usage errors.
std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, int usageStatus) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // The arguments echoed come from outside. CLI11's own codes are not this
    // program's statuses.
    (void)std::fprintf(stderr, "%s\n", printable(usageText(app, error)).c_str());
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr)
      for (const std::string& extra : app.remaining())
        if (const std::optional<std::string> nearest = nearestOption(app, extra))
          (void)std::fprintf(stderr, "%s: did you mean %s?\n", printable(extra.substr(0, extra.find('='))).c_str(),
                             nearest->c_str());
    (void)std::fputs("Run with --help for more information.\n", stderr);
    return usageStatus;
  }
  return std::nullopt;
}

CLI::Validator counterFrequency() {
  return CLI::Validator(
      [](std::string& text) {
        std::string error;
        // CLI11 reads an empty result as acceptance, so a refusal counts only if parseFrequency
        // has filled `error`.
        const std::optional<std::int64_t> frequency = parseFrequency(text, error);
        if (!frequency) return error;
        // CLI11 converts the text after validation, so the option's number is read from this plain
        // count.
        text = std::to_string(*frequency);
        return std::string();
      },
      "HZ");
}

CLI::Validator plotPath() {
  // No description: the option's type name (FILE) stands alone in the help.
  return CLI::Validator(
      [](const std::string& path) {
        std::string error;
        return plotPathFits(path, error) ? std::string() : error;
      },
      std::string());
}

void addOptionRules(CLI::App& app, const std::vector<OptionRule>& rules) {
  for (const OptionRule& rule : rules) {
    // get_option throws for a name not yet registered, so every option in `rules` must be added
    // first. CLI11 applies excludes both ways, needs only from `rule.option` to the others.
    CLI::Option* option = app.get_option(rule.option);
    for (const std::string& other : rule.excludes) option->excludes(app.get_option(other));
    for (const std::string& other : rule.needs) option->needs(app.get_option(other));
  }
}

// `thresholdPercent` and `format` must outlive the parse, and keep the caller's values when no
// option here is given; the default named in the help therefore holds only if the caller starts
// from it.
void addComparisonOptions(CLI::App& app, double& thresholdPercent, OutputFormat& format, CLI::Option* json,
                          CLI::Option* csv, const std::string& row) {
  app.add_option("--threshold", thresholdPercent,
                 "The noise threshold in % (default " + formatted("%g", kDefaultThresholdPercent) +
                     "): slower or faster only\n"
                     "when the whole interval of the p50 ratio lies beyond it.")
      ->type_name("PERCENT")
      ->check(CLI::Range(0.0, 1000.0));
  auto* markdown = app.add_flag_callback("--markdown", [&format] { format = OutputFormat::kMarkdown; },
                                "Write a Markdown table (p50, ratios with their intervals,\n"
                                "verdicts) for a pull request or an issue.")
                       ->excludes(json, csv);
  // Excluding `markdown` as well keeps two callbacks from both setting `format`, where the later
  // one would win.
  app.add_flag_callback("--bmf", [&format] { format = OutputFormat::kBmf; },
               "Write the Bencher Metric Format (JSON): each " + row + "'s\n"
               "drain_p50_ms and drain_p99_ms with the bounds of its\n"
               "interval.")
      ->excludes(json, csv, markdown);
}

int runReportingFailure(const char* program, int failedStatus, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& failure) {
    // Memory exhausted, in practice: nothing of the output is trustworthy.
    (void)std::fprintf(stderr, "%s: %s\n", program, failure.what());
  } catch (...) {
    (void)std::fprintf(stderr, "%s: unexpected failure\n", program);
  }
  // Reached only after a caught exception; otherwise the body's own status is returned unchanged.
  return failedStatus;
}
