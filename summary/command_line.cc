/*
 * Wraps CLI11 and a program's body so that each early end becomes an exit status: parsing yields
 * either a status or a go-ahead, and exceptions from the body become the caller's failure status.
 * The validator and the comparison options are hooks that run or are filled in during that parse.
 */
#include "summary/command_line.h"

#include <cstdio>
#include <exception>

#include "summary/frequency.h"

std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv, int usageStatus) {
  try {
    // CLI11 derives CallForHelp and CallForVersion from ParseError, so their handlers must come
    // first, or a request for help would return usageStatus.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    // CLI11's own codes are not this program's statuses.
    (void)app.exit(error);
    return usageStatus;
  }
  return std::nullopt;
}

CLI::Validator counterFrequency() {
  return CLI::Validator(
      [](std::string& text) {
        std::string error;
        const std::optional<std::int64_t> frequency = parseFrequency(text, error);
        if (!frequency) return error;
        // CLI11 passes the text by reference, so the option goes on to convert this plain integer;
        // an empty returned string means success, any other is the error.
        text = std::to_string(*frequency);
        return std::string();
      },
      "HZ");
}

void addComparisonOptions(CLI::App& app, ComparisonOutputs& outputs, CLI::Option* json, CLI::Option* csv,
                          const std::string& row) {
  // CLI11 keeps a reference to each bound field, so outputs must outlive the parse.
  app.add_option("--threshold", outputs.thresholdPercent,
                 "The noise threshold in % (default 2): slower or faster only\n"
                 "when the whole interval of the p50 ratio lies beyond it.")
      ->type_name("PERCENT")
      ->check(CLI::Range(0.0, 1000.0));
  auto* markdown = app.add_flag("--markdown", outputs.markdown,
                                "Write a Markdown table (p50, ratios with their intervals,\n"
                                "verdicts) for a pull request or an issue.")
                       ->excludes(json, csv);
  app.add_flag("--bmf", outputs.bmf,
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
  return failedStatus;
}
