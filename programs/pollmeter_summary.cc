// pollmeter-summary: the distribution, worst drains and events of captured
// report lines, and the comparison of captures.
#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "summary/summarise.h"

#ifndef POLLMETER_VERSION
// The fallback has to be a string literal like the value a build would define, because --version
// joins it to the program name as two adjacent literals.
#define POLLMETER_VERSION "unknown"
#endif

namespace {

// The line breaks are set by hand. CLI::App takes this text in parseAndRun and shows it at the
// head of the help.
const char* const kDescription =
    "Sums up the report lines of pollmeter, pollmeter-500 or pollmeter-1000: the\n"
    "distribution of drain times (min, p50, p90, p99, p99.9, max, mean; for all\n"
    "lines, those with events and those without), the events, the worst drains, and\n"
    "the stalls (drains of 100 times the p50 or more) with the period they recur at.\n"
    "Two or more captures are shown side by side, each compared with the first.\n";

// The exit statuses listed here are a promise to scripts, so a change to what summarise or
// parseAndRun returns has to be made here too. As an example of the family rule, three captures
// make two comparisons, each held at 1 - 0.05 / 2, which is 97.5 %.
const char* const kFooter =
    "Percentiles are nearest-rank, within 0.1 % of the exact value; min, max, mean\n"
    "and counts are exact. Drain times are ticks / frequency.\n"
    "\n"
    "A comparison takes runs as its units, not lines: the lines of one run share\n"
    "its conditions. Each capture after the first is compared with the first: the\n"
    "ratios of p50 and p99 (other / first) with a 95 % interval for the family of\n"
    "comparisons (each at 1 - 0.05 / (captures - 1)), and a verdict, slower or\n"
    "faster only when the whole p50 interval lies beyond --threshold; slower or\n"
    "faster by a range, or by under it, when it lies on one side of 1; the same\n"
    "within it, or inconclusive with the units that would resolve it, when it\n"
    "holds 1. With several runs a side (--runs, or --merge with\n"
    "--baseline), the interval covers the variation from run to run; 4 runs of\n"
    "each side or more are needed at 95 %, 5 for a family of 2 to 6. With one\n"
    "capture a side, it is taken from blocks of consecutive lines and covers only\n"
    "the drift within each capture: it cannot tell a change from the drift\n"
    "between two runs, and the output says so. The U test of the lines is shown\n"
    "but decides nothing.\n"
    "\n"
    "Ctrl-C: while reading standard input, or with --tee, the first SIGINT is\n"
    "ignored, so that the summary still comes when the probe, which gets it too,\n"
    "ends its output; a second one ends pollmeter-summary at once.\n"
    "\n"
    "Exit status: 0 done; 1 standard output or the plot could not be written; 2\n"
    "usage error, unreadable or invalid capture (FILE:LINE: not a report line:\n"
    "TEXT), no counter frequency fits, or a JSON summary is not one that --json\n"
    "wrote; 3 with --fail-if-slower, a capture is slower than the first.\n"
    "A capture without lines is compared with nothing: no ratios, p-value or\n"
    "verdict (-).";

/// Which options exclude or need which others, beside those of
/// addComparisonOptions.
const std::vector<OptionRule> kRules = {
    {"--csv", {"--json"}, {}},
    {"--openmetrics", {"--json", "--csv"}, {}},
    {"--prometheus-text", {"--json", "--csv", "--openmetrics"}, {}},
    {"--baseline", {}, {"--merge"}},
    {"--runs", {"--merge"}, {}},
    {"--machines", {"--merge"}, {}},
    {"--paired", {}, {"--machines"}},
    {"--serve", {}, {"--live"}},
};

/// CAPTURE, --frequency and --skip-invalid: what is read, and how.
void declareInputs(CLI::App& app, SummaryOptions& options) {
  // Not marked required, so a command line without a CAPTURE still parses and leaves
  // options.captures as it was; that is how standard input becomes the default.
  app.add_option("CAPTURE", options.captures,
                 "A file of report lines (LF or CR LF; UTF-8 with or without\n"
                 "a byte-order mark, UTF-16LE or UTF-16BE with one), or a\n"
                 "JSON summary this program wrote with --json. None, or -,\n"
                 "reads standard input.");
  // A transform, unlike a check, may replace the typed text before CLI11 converts and stores it,
  // so a form such as 2.5e6 can be turned into a plain number first.
  app.add_option("--frequency", options.frequency,
                 "The counter frequency in Hz for every capture, instead of\n"
                 "inferring it: the roundest frequency at which every line's\n"
                 "milliseconds are what the probe prints for its ticks. A\n"
                 "whole number from 1, in decimal, plain or with an exponent:\n"
                 "1000000000, 1e9, 2.5e6.")
      ->type_name("HZ")
      ->transform(counterFrequency());
  app.add_flag("--skip-invalid", options.skipInvalid,
                 "Count lines that are not report lines as skipped instead\n"
                 "of failing. The programs' heap-use summary and run-time\n"
                 "error report (in a capture made with 2>&1) are left out\n"
                 "without it.");
}

/// --worst, --histogram, --json, --csv and the comparison's outputs.
void declareTables(CLI::App& app, SummaryOptions& options) {
  // Both ends of the range are allowed: 0 and 1000000 pass, 1000001 is refused while parsing. The
  // 5 in the help is only text; the real default is what options.worst holds before the parse, so
  // the two have to be changed together.
  app.add_option("--worst", options.worst,
                 "How many of the worst drains to list (default 5).")->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1'000'000}));
  app.add_flag("--histogram", options.output.histogram,
                 "Add a log-scale histogram of drain times, scaled to the\n"
                 "terminal's width, to the text output.");
  // The four format flags, here and in declareExposition, write the same field, so two of them
  // together would leave only one choice standing; kRules therefore excludes each pair. The lambda
  // keeps a reference to options, which must outlive the parse. The returned pointer is needed by
  // addComparisonOptions below.
  auto* json = app.add_flag_callback("--json", [&options] { options.output.format = OutputFormat::kJson; },
                 "Write one JSON document instead of the table; it also\n"
                 "serves as a CAPTURE later.");
  auto* csv = app.add_flag_callback("--csv", [&options] { options.output.format = OutputFormat::kCsv; },
                 "Write a header and one row per capture instead of the\n"
                 "table.");
  // Has to follow the two flags above, since it is given their option pointers along with the
  // format they set.
  addComparisonOptions(app, options.thresholdPercent, options.output.format, json, csv, "capture");
}

/// --openmetrics, --prometheus-text, --label and --plot.
void declareExposition(CLI::App& app, SummaryOptions& options) {
  app.add_flag_callback("--openmetrics", [&options] { options.output.format = OutputFormat::kOpenMetrics; },
                 "Write the summary as an OpenMetrics exposition instead of\n"
                 "the table: pollmeter_drain_seconds (a histogram over fixed\n"
                 "edges, 9 a decade from 1 us to 10 s, so that those of any\n"
                 "machines add up), pollmeter_events_total,\n"
                 "pollmeter_lines_total and pollmeter_info, each capture\n"
                 "told apart by its label capture=\"NAME\".");
  // The last of the four in kRules, where it lists the other three; an exclusion is written once,
  // on the later option of each pair.
  app.add_flag_callback("--prometheus-text",
                 [&options] { options.output.format = OutputFormat::kPrometheusText; },
                 "The same in Prometheus's text format 0.0.4, which the\n"
                 "Pushgateway, node_exporter's textfile collector and\n"
                 "promtool read.");
  // An option that fills a list would by default swallow every plain argument after it. With extra
  // arguments off, each --label takes one value: in "--label site=lab run.txt", run.txt stays a
  // CAPTURE and does not become a second label.
  app.add_option("--label", options.labels,
                 "With --openmetrics or --prometheus-text (or --serve): add\n"
                 "the label KEY=\"VALUE\" to every sample (repeat for more).\n"
                 "KEY is [a-zA-Z_][a-zA-Z0-9_]*, not starting with __, and\n"
                 "none of the exposition's own (le, capture, ...).")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  // The plot has a field of its own and does not touch the output format, so kRules needs no entry
  // for it and it can go with any of the four formats. The check refuses an unsuitable name while
  // parsing, before summarise starts.
  app.add_option("--plot", options.output.plot,
                 "Also draw drain time over the run and the histogram into\n"
                 "FILE (.png or .svg) with gnuplot.")
      ->type_name("FILE")
      ->check(plotPath());
}

/// --merge, --baseline, --runs, --machines and --paired: how the captures
/// pool into sides.
void declarePooling(CLI::App& app, SummaryOptions& options) {
  // Pooling into one capture and grouping into sides are different requests, so kRules refuses
  // --merge together with --runs or --machines.
  app.add_flag("--merge", options.merge,
                 "Pool every CAPTURE (text captures and JSON summaries\n"
                 "alike) into one capture named merged, with the figures of\n"
                 "one capture that held all their lines; captures of\n"
                 "different counter frequencies pool in milliseconds.");
  app.add_option("--baseline", options.baseline,
                 "With --merge: the capture (or JSON summary) that the\n"
                 "merged one is compared with, shown first.")
      ->type_name("FILE");
  // Unlike --label, this keeps taking file names until the next option, which is what lets a shell
  // pattern fill one side. A plain CAPTURE written after the group would therefore be counted as
  // one of its runs.
  app.add_option("--runs", options.runGroups,
                 "Several captures of one side, each a run (repeat for each\n"
                 "side): --runs before/*.txt --runs after/*.txt compares\n"
                 "the runs of the two, as pollmeter-sweep compares variants.")
      ->type_name("CAPTURE...");
  app.add_option("--machines", options.machineGroups,
                 "A fleet: captures or JSON summaries, one a machine (repeat\n"
                 "for each fleet). Each machine counts as one unit, however\n"
                 "many lines or runs it holds: --machines sdl-a/*.json\n"
                 "--machines sdl-b/*.json compares the fleets' machines.")
      ->type_name("CAPTURE...");
  // Pairing has a meaning only between fleets, so kRules refuses this flag without --machines.
  app.add_flag("--paired", options.paired,
                 "With --machines: the fleets are the same machines, matched\n"
                 "by file name (sdl-a/lab3.json with sdl-b/lab3.json); each\n"
                 "machine's ratio, and their geometric mean with an interval\n"
                 "across the machines (6 machines or more at 95 %).");
}

/// --fail-if-slower, --tee, --live and --serve: what the run does beside
/// its output.
void declareRunning(CLI::App& app, SummaryOptions& options) {
  app.add_flag("--fail-if-slower", options.failIfSlower,
                 "Exit with status 3 when any capture is slower than the\n"
                 "first.");
  // Standard output then belongs to the copied bytes, which is why the summary moves to standard
  // error: a program further down the pipe gets the report lines alone.
  app.add_flag("--tee", options.tee,
                 "Copy every input byte to standard output as it arrives,\n"
                 "and write the summary to standard error at end of input:\n"
                 "pollmeter | pollmeter-summary --tee");
  app.add_flag("--live", options.live,
                 "Keep one status line on standard error, when it is a\n"
                 "terminal, refreshed about once a second: lines so far,\n"
                 "p50, p99, max.");
  // Kept as typed, with the port alone or after an address. kRules demands --live with it.
  app.add_option("--serve", options.serve,
                 "With --live: while the capture is read, serve its\n"
                 "exposition at http://ADDRESS:PORT/metrics for Prometheus\n"
                 "to scrape, refreshed about once a second (ADDRESS\n"
                 "127.0.0.1 unless given; PORT 0 picks one, and the address\n"
                 "is written to standard error; an address beyond loopback\n"
                 "is bound with a warning). Only GET /metrics is answered;\n"
                 "each connection gets one response within 5 s, 8 at most\n"
                 "at once, the oldest still without its request after\n"
                 "0.5 s closed for the next.")
      ->type_name("[ADDRESS:]PORT");
}

/// Every option of the program, in the order of its help, with their rules.
void declareOptions(CLI::App& app, SummaryOptions& options) {
  // The order of these five calls is the order of the options in the help.
  declareInputs(app, options);
  declareTables(app, options);
  declareExposition(app, options);
  declarePooling(app, options);
  declareRunning(app, options);
  // The rules refer to options by name and across the groups, such as --csv with --openmetrics, so
  // this comes after every option is declared.
  addOptionRules(app, kRules);
  // The help texts above are broken by hand into lines of under 60 characters, so that with this
  // column they stay within 80. A wider column calls for shorter lines.
  app.get_formatter()->column_width(20);
  // A path such as /tmp/run.txt is a capture, not a Windows-style /option.
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "pollmeter-summary " POLLMETER_VERSION);
  app.footer(kFooter);
}

// The options hold references into the SummaryOptions object, so both live in this function from
// the declarations until summarise returns.
int parseAndRun(int argc, char** argv) {
  CLI::App app(kDescription, "pollmeter-summary");
  SummaryOptions options;
  declareOptions(app, options);
  // A value means the run ends here with that status, as after --help or a usage error; an empty
  // result means the options are filled and the work can start.
  if (const std::optional<int> status = parseCommandLine(app, argc, argv, kInputFailed)) return *status;
  return summarise(options);
}

}  // namespace

int main(int argc, char** argv) {
  // Building the parser and declaring the options happen inside the lambda too, so a failure there
  // takes the same way out as one in summarise.
  return runReportingFailure("pollmeter-summary", kInputFailed, [&] { return parseAndRun(argc, argv); });
}
