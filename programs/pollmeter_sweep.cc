// pollmeter-sweep: which part of SDL a drain pays for, by running the probe
// under each variant of its environment in turn and comparing the runs.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli/command_line.h"
#include "formats/table.h"
#include "sweep/presets.h"
#include "sweep/schedule.h"
#include "sweep/sdl_choice.h"
#include "sweep/sweep.h"
#include "sweep/variant_options.h"

#ifndef POLLMETER_VERSION
#define POLLMETER_VERSION "unknown"
#endif

namespace {

std::string formattedDefault(double value) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%g", value);
  return text;
}

#ifdef _WIN32
constexpr const char* kExecutableSuffix = ".exe";
bool standardErrorIsTerminal() { return _isatty(2) != 0; }
#else
constexpr const char* kExecutableSuffix = "";
bool standardErrorIsTerminal() { return ::isatty(2) != 0; }
#endif

/// Says `message`, whose names, paths and values come from outside, through
/// printable.
int usageError(const std::string& message) {
  (void)std::fprintf(stderr, "pollmeter-sweep: %s\n", printable(message).c_str());
  return kSweepUsage;
}

/// The probe named by --program: one of the three beside this program, their
/// SDL 3 builds in sdl3/ beside it or beside its folder ("sdl3/pollmeter"),
/// or a path; none, with `error` set, when it is not an executable file.
std::optional<std::string> probePath(const std::string& program, std::string& error) {
  if (program.empty()) {
    error = "--program: no program given: name pollmeter, pollmeter-500, pollmeter-1000 or a probe's path";
    return std::nullopt;
  }
  const std::string name = program.starts_with("sdl3/") ? program.substr(5) : program;
  std::vector<std::string> candidates{program};
  if (name == "pollmeter" || name == "pollmeter-500" || name == "pollmeter-1000") {
    // The Windows zip keeps sdl3/ beside bin/, not in it.
    const std::vector<std::string> folders =
        name == program ? std::vector{ownFolder()} : std::vector{ownFolder(), ownFolder() + "/.."};
    candidates.clear();
    std::transform(folders.begin(), folders.end(), std::back_inserter(candidates), [&](const std::string& folder) {
      return (std::filesystem::path(folder) / (program + kExecutableSuffix)).string();
    });
  }
  const auto found = std::find_if(candidates.begin(), candidates.end(), isExecutableFile);
  if (found != candidates.end()) return *found;
  error = "--program: cannot find " + program + " (not an executable file)";
  return std::nullopt;
}

std::string absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path full = std::filesystem::absolute(path, error);
  return error ? path : full.string();
}

/// The names of the --sdl variants given a PATH and no NAME, distinct, in
/// the order given.
std::vector<std::string> unnamedSdlNames(const std::vector<VariantArgument>& given) {
  std::vector<std::string> paths;
  for (const auto& [kind, value] : given)
    if (const SdlArgument argument = splitSdlArgument(value);
        kind == VariantArgument::Kind::kSdl && argument.name.empty() && !isSdlVersion(argument.value))
      paths.push_back(absolute(argument.value));
  return sdlVariantNames(paths);
}

/// Why `--sdl value` does not fit the SDL 3 program `program`.
std::string mixedSdlError(const std::string& value, const std::string& program) {
  std::string text = "--sdl " + value;
  text.append(" swaps libSDL2 under an SDL 2 program, and --program ")
      .append(program)
      .append(" is an SDL 3 one: give an SDL 2 program, or --sdl 3.4-native or a libSDL3");
  return text;
}

/// The system's libSDL2 as the probe would load it with no SDL of another
/// folder asked for; none when it cannot be loaded.
std::optional<LoadedLibrary> systemSdl2(ProcessLauncher& launcher, const std::string& checker) {
  const std::vector<std::string> environment = applyChanges(
      launcher.environment(), {{"LD_LIBRARY_PATH", std::nullopt}, {"SDL_DYNAMIC_API", std::nullopt},
                               {"SDL3_DYNAMIC_API", std::nullopt}, {"SDL_VIDEODRIVER", "offscreen"}});
  std::string error;
  const std::optional<SdlCheck> check = checkSdl(launcher, checker, SdlApi::kSdl2, environment, error);
  if (!check || check->libraries.size() != 1) return std::nullopt;
  return check->libraries.front();
}

/// "DISPLAY is :1, WAYLAND_DISPLAY is unset": where SDL looks for a display.
std::string displaysText(const std::vector<std::string>& environment) {
  std::string text;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const std::string prefix = std::string(name) + "=";
    const auto entry = std::find_if(environment.begin(), environment.end(),
                                    [&](const std::string& item) { return item.starts_with(prefix); });
    text += (text.empty() ? "" : ", ") + std::string(name) + " is " +
            (entry == environment.end() ? std::string("unset") : entry->substr(prefix.size()));
  }
  return text;
}

/// The checks of pollmeter-sdl-check that run at once: each waits on the
/// loader and the display server more than on a CPU.
std::size_t checksAtOnce() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8); }

/// How far the checks before the sweep are: one line refreshed on standard
/// error when it is a terminal, else a line every few seconds.
class CheckProgress {
 public:
  explicit CheckProgress(bool terminal) : terminal_(terminal) {}
  CheckProgress(const CheckProgress&) = delete;
  CheckProgress& operator=(const CheckProgress&) = delete;
  ~CheckProgress() {
    if (shown_) (void)std::fputs("\r\x1b[K", stderr);
  }

  void show(std::size_t done, std::size_t all) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < (terminal_ ? kTerminalEvery : kLogEvery) || done == all) return;
    last_ = now;
    (void)std::fprintf(stderr, terminal_ ? "\rpollmeter-sweep: checking the SDL of each variant: %llu of %llu\x1b[K"
                                         : "pollmeter-sweep: checking the SDL of each variant: %llu of %llu\n",
                       static_cast<unsigned long long>(done), static_cast<unsigned long long>(all));
    (void)std::fflush(stderr);
    shown_ = terminal_;
  }

 private:
  static constexpr std::chrono::milliseconds kTerminalEvery{200};
  static constexpr std::chrono::seconds kLogEvery{5};
  bool terminal_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

/// Whether `variant`'s SDL, as `answer` (the check of `request`) found it,
/// is the one it asks for and reaches a display; false, with `error` set,
/// when not.
bool sdlFits(const Variant& variant, const SdlCheckRequest& request, const SdlCheckAnswer& answer,
             std::string& error) {
  const std::vector<std::string>& environment = request.environment;
  if (!answer.check) {
    error = variant.name + ": " + answer.error + " (" + displaysText(environment) + ")";
    return false;
  }
  const SdlCheck& check = *answer.check;
  if (std::string mismatch; !variant.sdlLibraries.empty() &&
                            !sdlLoadedAsAsked(variant.sdlLibraries, libraryPaths(check.libraries), mismatch)) {
    error = variant.name + ": SDL under its environment " + mismatch;
    return false;
  }
  if (isHeadlessDriver(check.driver) && targetOf(request.api, check, environment).videoDriver != check.driver) {
    error = "no display reachable: under variant " + variant.name + " SDL chose its " + check.driver +
            " video driver, which draws nowhere (" + displaysText(environment) +
            "); start an X server or a Wayland compositor, or ask for that driver with --driver " + check.driver;
    return false;
  }
  return true;
}

/// The SDL check of each variant's program under its environment; none,
/// with `error` set, when a program is not an executable file.
std::optional<std::vector<SdlCheckRequest>> sdlCheckRequests(const ProcessLauncher& launcher,
                                                             const SweepOptions& options, std::string& error) {
  const std::vector<std::string> base = launcher.environment();
  // A program's SDL is read from its file: once each.
  std::map<std::string, SdlApi> apis;
  std::vector<SdlCheckRequest> requests;
  for (const Variant& variant : options.variants) {
    const std::string program = variant.program.value_or(options.program.front());
    auto api = apis.find(program);
    if (api == apis.end()) {
      if (!isExecutableFile(program)) {
        error = variant.name + ": there is no SDL 3 build of the probe at " + program +
                " (tools/build builds sdl3/ once every SDL is built)";
        return std::nullopt;
      }
      api = apis.emplace(program, programSdlApi(program)).first;
    }
    requests.push_back({api->second, program, applyChanges(base, variant.changes)});
  }
  return requests;
}

/// Checks the SDL of each variant before the sweep: the libraries it asks
/// for are the ones SDL loads, and a display is reachable. Fills each
/// variant's libraries to check in the runs and `options.sdl`; false, with
/// `error` set, at the first variant whose SDL does not fit.
bool checkVariantsSdl(ProcessLauncher& launcher, const std::string& checker, SweepOptions& options,
                      std::string& error) {
  const std::optional<std::vector<SdlCheckRequest>> requests = sdlCheckRequests(launcher, options, error);
  if (!requests) return false;
  std::vector<SdlCheckAnswer> answers;
  {
    CheckProgress progress(standardErrorIsTerminal());
    answers = checkSdlEach(launcher, checker, *requests, checksAtOnce(),
                           [&progress](std::size_t done, std::size_t all) { progress.show(done, all); });
  }
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    Variant& variant = options.variants[index];
    const SdlCheckRequest& request = (*requests)[index];
    // On a loaded machine SDL now and then finds no X display that is there
    // (under Xvfb at a load of 20: 4 of 1500 checks 8 at once, and one of
    // the first 187 one at a time): a problem stands once a second check,
    // made alone, finds it too.
    if (!sdlFits(variant, request, answers[index], error)) {
      answers[index] = std::move(checkSdlEach(launcher, checker, {request}, 1).front());
      if (!sdlFits(variant, request, answers[index], error)) return false;
    }
    const SdlCheck& check = *answers[index].check;
    if (variant.sdlLibraries.empty()) variant.sdlLibraries = libraryPaths(check.libraries);
    options.sdl.push_back({targetOf(request.api, check, request.environment), check});
  }
  return true;
}


/// The SDL that the probe at `probe` runs on in the sweep's own
/// environment, as pollmeter-sdl-check finds it there, with the video
/// driver that environment asks for (SDL_VIDEODRIVER, else the one --driver
/// given), and the check's look. The pump preset's hints follow it. None,
/// `error` set, when SDL cannot be started there.
std::optional<VariantSdl> probeSdlTarget(ProcessLauncher& launcher, const std::string& checker,
                                         const std::string& probe, const std::vector<VariantArgument>& given,
                                         std::string& error) {
  std::optional<VariantSdl> found =
      sdlTargetOf(launcher, checker, probe, Variant{"default", {}, ""}, launcher.environment(), error);
  if (!found || !found->target.videoDriver.empty()) return found;
  std::vector<std::string> drivers;
  for (const auto& [kind, value] : given)
    if (kind == VariantArgument::Kind::kDriver) drivers.push_back(value);
  if (drivers.size() == 1) found->target.videoDriver = drivers.front();
  return found;
}

/// "SDL 2.26.5, Linux, video driver x11", for the line that says which SDL's
/// hints --preset pump offers.
std::string targetText(const SdlTarget& target) {
  return describeSdl(target) + (target.os == TargetOs::kWindows ? ", Windows, " : ", Linux, ") +
         (target.videoDriver.empty() ? "SDL's own choice of video driver" : "video driver " + target.videoDriver);
}

const char* const kDescription =
    "Runs pollmeter (or another probe) under each variant of its environment in\n"
    "turn, in interleaved rounds, and compares the variants' drain times: which\n"
    "part of SDL a drain pays for, and what a hint takes off it.\n";

const char* const kFooter =
    "Each round runs every variant once, in an order drawn for it from the seed\n"
    "(--seed), each run's environment padded to one length and a drawn part\n"
    "(POLLMETER_PAD). A run ends as a user would end it (SIGTERM; WM_CLOSE to the\n"
    "probe's window on Windows); one that exits non-zero, writes no report line, or\n"
    "has not ended after --grace is reported with the end of its standard error,\n"
    "and its lines are left out.\n"
    "\n"
    "Before the first run, pollmeter-sdl-check loads each variant's SDL under\n"
    "its environment: the output names its version and the video driver SDL\n"
    "chose, and each run fails whose probe did not load that SDL.\n"
    "\n"
    "Before the first run (Linux, without --pin), a placement probe runs the first\n"
    "variant twice for 0.6 s on each CPU the sweep may use, less those a display\n"
    "server is confined to and one left to the sweep, and pins every run to the\n"
    "steadiest: the CPU whose slowest placement run was the fastest. It warns when\n"
    "the CPUs' p50s lie further apart than --threshold.\n"
    "\n"
    "Each run is one sample of its variant: the lines of a run share its\n"
    "conditions, so they are not independent. Each variant is compared with the\n"
    "first by its runs' p50s and p99s: the ratio (the median of the ratios of one\n"
    "run of each) with a distribution-free 95 % interval for the whole family of\n"
    "comparisons (each at 1 - 0.05 / comparisons), and a verdict, slower or faster\n"
    "only when the whole p50 interval lies beyond --threshold; slower or faster by\n"
    "a range, or by under it, when it lies on one side of 1; the same within it,\n"
    "or inconclusive with the rounds that would resolve it, when it holds 1.\n"
    "With too few runs for an interval (4 of each for one comparison, 5 for 2 to\n"
    "6, 6 for 7 to 23) there is no verdict.\n"
    "With --duet each variant runs at once with the first, on two CPUs of two\n"
    "cores swapped from round to round; the two duets of rounds 2k-1 and 2k give\n"
    "one ratio, and the interval is the sign test's for their median (6 pairs\n"
    "for one comparison).\n"
    "The U test of the lines is shown but decides nothing. A variant whose rounds\n"
    "differ from each other (the smallest p of any two, times the number of pairs,\n"
    "below 0.01) is marked unstable, and one whose runs fall into separate groups\n"
    "is warned of.\n"
    "\n"
    "Ctrl-C, SIGTERM and SIGHUP end the current run cleanly, start no other, and\n"
    "write what the runs that ended in full before measured; the run cut short is\n"
    "marked and in no figure, and --save keeps its capture apart, as\n"
    "VARIANT-ROUND.txt.interrupted.\n"
    "\n"
    "Exit status: 0 done; 1 a run failed, or an output could not be written; 2\n"
    "usage error (a malformed variant, an unknown preset, a program that cannot be\n"
    "found, perf or XTest missing, a CPU list naming CPUs this machine has not, a\n"
    "priority not permitted, an --sdl not in the cache or that SDL does not load,\n"
    "no display reachable, --duet with what it cannot go with): nothing ran; 3\n"
    "with --fail-if-slower, a variant is slower than the first;\n"
    "128 plus the signal's number (130, 143, 129) when Ctrl-C, SIGTERM or SIGHUP\n"
    "ended the sweep.";

/// The command line's values as given, before any is checked; the variants'
/// options are VariantOptions'.
struct SweepArguments {
  std::string program = "pollmeter";
  double seconds = kDefaultSeconds;
  double grace = 5;                    ///< seconds a run may take to end
  std::size_t rounds = kDefaultRounds;
  std::size_t warmup = kDefaultWarmup;
  std::optional<std::uint64_t> seed;   ///< none: one of its own
  std::optional<std::string> pin;      ///< a CPU list, or "none"; none: the placement probe's choice
  bool duet = false;                   ///< the baseline and each other variant at once
  std::optional<std::string> priority; ///< nice:N or fifo:N
  std::optional<double> motions;       ///< pointer motions a second
  std::vector<std::string> injections; ///< KIND:RATE
  bool profile = false;
  OutputOptions output;                ///< all but the labels, which outputOf checks
  double thresholdPercent = kDefaultThresholdPercent;
  std::vector<std::string> labels;     ///< KEY=VALUE
  std::string save;
  bool failIfSlower = false;
};

/// Which output options exclude which, beside those of addComparisonOptions.
const std::vector<OptionRule> kRules = {
    {"--csv", {"--json"}, {}},
    {"--openmetrics", {"--json", "--csv"}, {}},
    {"--prometheus-text", {"--json", "--csv", "--openmetrics"}, {}},
};

/// --program, --seconds, --rounds, --warmup, --seed, --pin, --priority and
/// --grace: what runs, how long, in what order and where.
void declareRuns(CLI::App& app, SweepArguments& arguments) {
  app.add_option("--program", arguments.program,
                 "pollmeter, pollmeter-500, pollmeter-1000 (beside this\n"
                 "program), sdl3/pollmeter and the like (their SDL 3 builds)\n"
                 "or the PATH of a probe (default pollmeter).")
      ->type_name("PROGRAM");
  app.add_option("--seconds", arguments.seconds, "Length of each run (default " + formattedDefault(kDefaultSeconds) + ").")
      ->type_name("S")
      ->check(CLI::Range(0.5, 86400.0));
  app.add_option("--rounds", arguments.rounds,
                 "Number of rounds (default " + std::to_string(kDefaultRounds) + "); at least 4\n"
                 "for a verdict on two variants, 5 for up to 6 variants.")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
  app.add_option("--warmup", arguments.warmup,
                 "Run each variant N times before the counted rounds, in no\n"
                 "figure (default " + std::to_string(kDefaultWarmup) + "); --save keeps them as\n"
                 "DIR/VARIANT-ROUND-warmup.txt.")->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{100}));
  app.add_option("--seed", arguments.seed,
                 "Draw each round's order and each run's environment padding\n"
                 "from N, 0 to 2^53 - 1 (default: a seed of its own); the plan\n"
                 "and the JSON give the seed a sweep drew from.")->type_name("N")
      ->check(CLI::Range(std::uint64_t{0}, kLargestSeed));
  app.add_option("--pin", arguments.pin,
                 "Run the probe on these CPUs only, a Linux CPU list such as\n"
                 "1 or 0,2-3, instead of the one the placement probe chooses;\n"
                 "the sweep (and its XTest motions) moves to the other CPUs,\n"
                 "where there are any. none: no placement, each run where\n"
                 "the system puts it. Without --pin (Linux), short runs on\n"
                 "each CPU first choose the steadiest for every run.")->type_name("CPUS|none");
  app.add_flag("--duet", arguments.duet,
               "Run the first variant and each other at once, a duet, each\n"
               "pinned to one of two CPUs on different cores (--pin's two,\n"
               "else the two highest-numbered, off CPU 0's core where it\n"
               "can), swapped from one duet of a variant to its next; each\n"
               "two rounds give one ratio. Needs an even --rounds, at least\n"
               "12 for a verdict on two variants.");
  app.add_option("--priority", arguments.priority,
                 "Raise the probe's scheduling priority: nice:N (nice level\n"
                 "N, -20 to 19) or fifo:N (SCHED_FIFO at N, 1 to 99); on\n"
                 "Windows a priority class (nice:-1 to -9 above normal,\n"
                 "-10 and below high, fifo real-time). fifo can starve the\n"
                 "display server on the probe's CPU: see docs/sweep.md.")->type_name("LEVEL");
  app.add_option("--grace", arguments.grace,
                 "How long a run may take to end once asked, before it is\n"
                 "killed (default 5).")->type_name("S")->check(CLI::Range(0.1, 600.0));
}

/// --motions, --inject and --profile: what the runs take in beside the
/// drains.
void declareMeasurements(CLI::App& app, SweepArguments& arguments) {
  app.add_option("--motions", arguments.motions,
                 "Move the pointer RATE times a second in the probe's window\n"
                 "through XTest (X11), so that drains find a queue of events:\n"
                 "--inject motions:RATE.")
      ->type_name("RATE")->check(CLI::Range(1.0, 1e6));
  app.add_option("--inject", arguments.injections,
                 "Put KIND of input into the probe's window RATE times a\n"
                 "second through XTest (X11): motions (the pointer moved a\n"
                 "pixel), keys (\"a\" pressed and released), buttons (the\n"
                 "left one clicked) or wheel (one step). Repeat for more\n"
                 "kinds, each at its own rate.")
      ->type_name("KIND:RATE")
      ->allow_extra_args(false);
  app.add_flag("--profile", arguments.profile,
                 "Also record each run with perf (cpu-clock at 1000 Hz, call\n"
                 "chains unwound from 8 KB of stack) and show where each\n"
                 "variant's time goes, by shared object, function and SDL\n"
                 "function: the whole process's, and the drain's (chains\n"
                 "through the probe's runPass); warns below 1000 samples.\n"
                 "One variant alone is profiled without comparison (Linux).");
}

/// --json, --csv, the comparison's outputs, the expositions, --label,
/// --plot, --save and --fail-if-slower.
void declareOutputs(CLI::App& app, SweepArguments& arguments) {
  CLI::Option* json = app.add_flag_callback("--json", [&arguments] { arguments.output.format = OutputFormat::kJson; },
                 "Write pollmeter-summary's JSON document, with the sweep's\n"
                 "variants, runs and checks under \"sweep\".");
  CLI::Option* csv = app.add_flag_callback("--csv", [&arguments] { arguments.output.format = OutputFormat::kCsv; },
                 "Write pollmeter-summary's CSV, one row per variant.");
  addComparisonOptions(app, arguments.thresholdPercent, arguments.output.format, json, csv, "variant");
  app.add_flag_callback("--openmetrics",
                 [&arguments] { arguments.output.format = OutputFormat::kOpenMetrics; },
                 "Write pollmeter-summary's OpenMetrics exposition instead of\n"
                 "the table, each variant told apart by variant=\"NAME\", its\n"
                 "info metric naming the program, the SDL its runs loaded,\n"
                 "the video driver and the machine.");
  app.add_flag_callback("--prometheus-text", [&arguments] { arguments.output.format = OutputFormat::kPrometheusText; },
                 "The same in Prometheus's text format 0.0.4 (the\n"
                 "Pushgateway, the textfile collector, promtool).");
  app.add_option("--label", arguments.labels,
                 "With --openmetrics or --prometheus-text: add the label\n"
                 "KEY=\"VALUE\" to every sample (repeat for more).")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_option("--plot", arguments.output.plot,
                 "Also draw each variant's drains over its runs and their\n"
                 "histogram into FILE (.png or .svg) with gnuplot.")
      ->type_name("FILE")
      ->check(plotPath());
  app.add_option("--save", arguments.save,
                 "Keep every run's capture as DIR/VARIANT-ROUND.txt, which\n"
                 "pollmeter-summary reads, and the machine's record as\n"
                 "DIR/machine.json.")->type_name("DIR");
  app.add_flag("--fail-if-slower", arguments.failIfSlower,
                 "Exit with status 3 when any variant's drain is slower\n"
                 "than the first's (its p50's verdict; those of the start-up\n"
                 "and the CPU time never count).");
}

/// The options after the variants', in the order of the help, with their
/// rules.
void declareOptions(CLI::App& app, SweepArguments& arguments) {
  declareRuns(app, arguments);
  declareMeasurements(app, arguments);
  declareOutputs(app, arguments);
  addOptionRules(app, kRules);
  app.get_formatter()->column_width(22);
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "pollmeter-sweep " POLLMETER_VERSION);
  app.footer(kFooter);
}

/// Sets the output fields of `options` from the command line's; false, with
/// `error` set, for a malformed label or labels without an exposition.
bool outputOf(const SweepArguments& arguments, SweepOptions& options, std::string& error) {
  std::optional<std::vector<MetricLabel>> labels = parseLabels(arguments.labels, error);
  if (!labels) return false;
  if (!labels->empty() && !isExposition(arguments.output.format)) {
    error = "--label: labels only an exposition (--openmetrics or --prometheus-text)";
    return false;
  }
  options.output = arguments.output;
  options.output.labels = std::move(*labels);
  return true;
}

/// What the sweep starts: the probe, and pollmeter-sdl-check, through the
/// system's launcher.
struct SweepTools {
  std::string probe;  ///< a path
  SdlApi probeApi = SdlApi::kSdl2;
  std::unique_ptr<ProcessLauncher> launcher;
  std::string checker;  ///< pollmeter-sdl-check's path
};

/// The tools for --program `program`; none, with `error` set, when the probe
/// or pollmeter-sdl-check cannot be found.
std::optional<SweepTools> sweepToolsOf(const std::string& program, std::string& error) {
  const std::optional<std::string> probe = probePath(program, error);
  if (!probe) return std::nullopt;
  SweepTools tools{*probe, programSdlApi(*probe), systemLauncher(), {}};
  const std::optional<std::string> checker = sdlCheckPath();
  if (!checker) {
    error = "cannot find pollmeter-sdl-check, which pollmeter-sweep runs, beside it";
    return std::nullopt;
  }
  tools.checker = *checker;
  return tools;
}

/// What turning the variants' arguments into variants draws on.
struct VariantReading {
  SweepTools& tools;
  const std::string& program;                  ///< as --program gave it
  const std::vector<VariantArgument>& given;   ///< in the order of the command line
  std::vector<std::string> drivable;           ///< the video drivers that start, for --preset drivers
  SdlChoiceContext sdl;
  std::vector<std::string> unnamed;            ///< the names of --sdl PATH without NAME, in order
  std::size_t nextUnnamed = 0;
};

/// The variants of --variants FILE, appended to `variants`.
bool readVariantsFile(const std::string& path, std::vector<Variant>& variants, std::string& error) {
  std::ifstream file(path);
  if (!file) {
    error = "--variants: cannot read " + path;
    return false;
  }
  std::optional<std::vector<Variant>> read = readVariants(file, path, error);
  if (!read) {
    error = "--variants: " + error;
    return false;
  }
  variants.insert(variants.end(), read->begin(), read->end());
  return true;
}

/// True when `variant` swaps a libSDL2, which an SDL 3 program never loads.
bool swapsSdl2(const Variant& variant) {
  return !variant.program &&
         std::any_of(variant.sdlLibraries.begin(), variant.sdlLibraries.end(), [](const std::string& path) {
           return std::filesystem::path(path).filename().string().find("SDL2") != std::string::npos;
         });
}

/// The variant of --sdl [NAME=]PATH|VERSION; none, with `error` set, when
/// that SDL is not to be had or does not fit the probe.
std::optional<Variant> sdlArgumentVariant(const std::string& value, VariantReading& reading, std::string& error) {
  const SdlArgument argument = splitSdlArgument(value);
  std::optional<Variant> variant;
  if (isSdlVersion(argument.value)) {
    if (argument.value.starts_with("2.") && !reading.sdl.systemSdl2)
      reading.sdl.systemSdl2 = systemSdl2(*reading.tools.launcher, reading.tools.checker);
    variant = versionVariant(argument.value, reading.sdl, error);
    if (!variant) return std::nullopt;
  } else {
    const std::string path = absolute(argument.value);
    if (!fileExists(path)) {
      error = "--sdl: no such library: " + argument.value;
      return std::nullopt;
    }
    variant = pathVariant(path, reading.sdl, error);
    if (!variant) {
      error = "--sdl: " + error;
      return std::nullopt;
    }
    if (argument.name.empty()) variant->name = reading.unnamed.at(reading.nextUnnamed++);
  }
  if (!argument.name.empty()) variant->name = argument.name;
  if (reading.tools.probeApi == SdlApi::kSdl3 && swapsSdl2(*variant)) {
    error = mixedSdlError(value, reading.program);
    return std::nullopt;
  }
  return variant;
}

/// The variants of --preset `name`, appended to `variants`; says on standard
/// error what the preset was made for and left out.
bool addPreset(const std::string& name, VariantReading& reading, std::vector<Variant>& variants, std::string& error) {
  // Only the pump's hints follow the probe's SDL: no other preset needs it
  // asked.
  VariantSdl found;
  if (name == "pump") {
    const SweepTools& tools = reading.tools;
    std::optional<VariantSdl> probeSdl = probeSdlTarget(*tools.launcher, tools.checker, tools.probe, reading.given, error);
    if (!probeSdl) {
      error = "--preset pump: " + error;
      return false;
    }
    found = std::move(*probeSdl);
  }
  const SdlTarget& target = found.target;
  std::optional<Preset> preset = presetVariants(name, target, reading.drivable, found.check.driver, error);
  if (!preset) return false;
  if (name == "pump")
    (void)std::fprintf(stderr, "pollmeter-sweep: --preset pump for %s\n", printable(targetText(target)).c_str());
  for (const std::string& note : preset->notes)
    (void)std::fprintf(stderr, "pollmeter-sweep: --preset %s: %s\n", name.c_str(), printable(note).c_str());
  variants.insert(variants.end(), preset->variants.begin(), preset->variants.end());
  return true;
}

/// The variants of one argument, appended to `variants`.
bool addVariants(const VariantArgument& argument, VariantReading& reading, std::vector<Variant>& variants,
                 std::string& error) {
  const std::string& value = argument.value;
  switch (argument.kind) {
    case VariantArgument::Kind::kText: {
      std::optional<Variant> variant = parseVariant(value, error);
      if (!variant) error = "--variant: " + error;
      else variants.push_back(std::move(*variant));
      return variant.has_value();
    }
    case VariantArgument::Kind::kFile: return readVariantsFile(value, variants, error);
    case VariantArgument::Kind::kSdl: {
      std::optional<Variant> variant = sdlArgumentVariant(value, reading, error);
      if (variant) variants.push_back(std::move(*variant));
      return variant.has_value();
    }
    case VariantArgument::Kind::kDriver:
      if (value.empty() || value.find_first_of(",=") != std::string::npos) {
        error = "--driver: \"" + value + "\" is not a driver name";
        return false;
      }
      variants.push_back(driverVariant(value));
      return true;
    case VariantArgument::Kind::kPreset: return addPreset(value, reading, variants, error);
  }
  return true;
}

/// A profile is worth having of one variant alone; a comparison needs two.
bool enoughVariants(const std::vector<Variant>& variants, bool profile, bool noDefault, std::string& error) {
  if (variants.empty() && profile)
    error = "nothing to run: --no-default leaves no variant (--variant, --variants, --sdl, --driver or --preset)";
  else if (variants.size() < 2 && !profile)
    error = "nothing to compare: give at least " + std::string(noDefault ? "two variants" : "one variant") +
            " (--variant, --variants, --sdl, --driver or --preset), or --profile for one alone";
  else
    return true;
  return false;
}

/// Each variant's name is also its captures' file name: one each.
bool distinctNames(const std::vector<Variant>& variants, std::string& error) {
  std::set<std::string> names;
  for (const Variant& each : variants)
    if (!names.insert(each.name).second) {
      error = "two variants are named " + each.name + " (--sdl NAME=PATH names one)";
      return false;
    }
  return true;
}

/// The video drivers that start here when --preset drivers is `given`,
/// else none asked for; none, with `error` set, when SDL cannot say.
std::optional<std::vector<std::string>> drivableOf(const std::vector<VariantArgument>& given, SweepTools& tools,
                                                   std::string& error) {
  // SDL is asked only when the drivers are wanted: it starts each one.
  if (std::none_of(given.begin(), given.end(), [](const VariantArgument& argument) {
        return argument.kind == VariantArgument::Kind::kPreset && argument.value == "drivers";
      }))
    return std::vector<std::string>();
  std::optional<std::vector<std::string>> drivers =
      startingVideoDrivers(*tools.launcher, tools.checker, tools.probe, tools.launcher->environment(), error);
  if (!drivers) error = "--preset drivers: " + error;
  return drivers;
}

/// The variants, "default" first unless --no-default; none, with `error`
/// set, when one is malformed, too few are given or two share a name.
std::optional<std::vector<Variant>> variantsOf(const VariantOptions& variantOptions, const SweepArguments& arguments,
                                               SweepTools& tools, std::string& error) {
  std::vector<Variant> variants;
  if (!variantOptions.noDefault()) variants.push_back({"default", {}, "the environment as it is"});
  const std::vector<VariantArgument> given = variantOptions.given();
  std::optional<std::vector<std::string>> drivable = drivableOf(given, tools, error);
  if (!drivable) return std::nullopt;
  const SdlChoiceContext sdl{sdlCacheFolder(tools.launcher->environment()), tools.probe, std::nullopt, fileExists};
  VariantReading reading{tools, arguments.program, given, std::move(*drivable), sdl, unnamedSdlNames(given)};
  // In the order given, up to the first that fails.
  if (!std::all_of(given.begin(), given.end(), [&](const VariantArgument& argument) {
        return addVariants(argument, reading, variants, error);
      }))
    return std::nullopt;
  if (!enoughVariants(variants, arguments.profile, variantOptions.noDefault(), error) ||
      !distinctNames(variants, error))
    return std::nullopt;
  return variants;
}

/// --motions and every --inject, each kind once; none, with `error` set,
/// when one is malformed or a kind comes twice.
std::optional<std::vector<Injection>> injectionsOf(const SweepArguments& arguments, std::string& error) {
  std::vector<Injection> injections;
  if (arguments.motions) injections.push_back({InjectKind::kMotions, *arguments.motions});
  for (const std::string& text : arguments.injections) {
    const std::optional<Injection> injection = parseInjection(text, error);
    if (!injection) return std::nullopt;
    if (std::any_of(injections.begin(), injections.end(),
                    [&injection](const Injection& earlier) { return earlier.kind == injection->kind; })) {
      error = "--inject " + text + ": " + injectKindName(injection->kind) + " are injected once already" +
              (injection->kind == InjectKind::kMotions && arguments.motions ? " (--motions)" : "");
      return std::nullopt;
    }
    injections.push_back(*injection);
  }
  return injections;
}

/// The probe's CPUs and priority of --pin and --priority; none, with `error`
/// set, when either is malformed or the priority is not permitted.
std::optional<Placement> placementOf(const SweepArguments& arguments, std::string& error) {
  Placement placement;
  if (arguments.pin && *arguments.pin != "none") {
    std::optional<std::vector<int>> cpus = parseCpuList(*arguments.pin, availableCpus(), error);
    if (!cpus) {
      error = "--pin: " + error;
      return std::nullopt;
    }
    placement.cpus = std::move(*cpus);
  }
  if (arguments.priority) {
    placement.priority = parsePriority(*arguments.priority, error);
    if (!placement.priority) {
      error = "--priority: " + error;
      return std::nullopt;
    }
    if (!checkPriority(*placement.priority, error)) {
      error = "--priority: cannot raise the probe to " + error;
      return std::nullopt;
    }
  }
  return placement;
}

/// Sets the fields of `options` that the command line gives as they are.
void runsOf(const SweepArguments& arguments, const SweepTools& tools, SweepOptions& options) {
  options.program = {tools.probe};
  options.rounds = arguments.rounds;
  options.warmup = arguments.warmup;
  options.seed = arguments.seed ? *arguments.seed : randomSeed();
  options.version = POLLMETER_VERSION;
  options.limits.length = std::chrono::milliseconds(std::llround(arguments.seconds * 1000));
  options.limits.grace = std::chrono::milliseconds(std::llround(arguments.grace * 1000));
  options.thresholdPercent = arguments.thresholdPercent;
  options.save = arguments.save;
  options.failIfSlower = arguments.failIfSlower;
  options.progress = standardErrorIsTerminal();
}

/// The CPUs of --duet, checked against the options it cannot go with;
/// none, with `error` set, when it cannot be had.
std::optional<DuetCpus> duetOf(const SweepArguments& arguments, const SweepOptions& options, std::string& error) {
  if (arguments.profile) {
    error = "--duet runs two probes at once, and --profile records one run at a time: give either";
  } else if (!options.injections.empty()) {
    error = "--duet runs two probes at once, and --motions and --inject put input into one window: give either";
  } else if (arguments.rounds % 2 != 0) {
    error = "--duet --rounds " + std::to_string(arguments.rounds) +
            ": give an even number, each two rounds swapping the CPUs of a variant's duets";
  } else {
    std::optional<std::vector<int>> pinned;
    if (!options.placement.cpus.empty()) pinned = options.placement.cpus;
    return duetCpus(pinned, availableCpus(), threadSiblings, error);
  }
  return std::nullopt;
}

/// Sets the fields of `options` besides the output's; false, with `error`
/// set, at the first value that is malformed, breaks a rule or names what is
/// not to be had.
bool assembleOptions(const SweepArguments& arguments, const VariantOptions& variantOptions, SweepTools& tools,
                     SweepOptions& options, std::string& error) {
  std::optional<std::vector<Variant>> variants = variantsOf(variantOptions, arguments, tools, error);
  if (!variants) return false;
  options.variants = std::move(*variants);
  runsOf(arguments, tools, options);
  std::optional<std::vector<Injection>> injections = injectionsOf(arguments, error);
  if (!injections) return false;
  options.injections = std::move(*injections);
  std::optional<Placement> placement = placementOf(arguments, error);
  if (!placement) return false;
  options.placement = std::move(*placement);
  if (arguments.duet) {
    options.duet = duetOf(arguments, options, error);
    if (!options.duet) return false;
    // Each run of a duet is pinned to its own CPU of the two.
    options.placement.cpus.clear();
  }
#ifndef _WIN32
  // Windows places the probe where its system does, unless --pin asks.
  if (!arguments.pin && !arguments.duet) options.placementProbe = readCpuLayout(tools.launcher->environment());
#endif
  return true;
}

/// perf, checked that it can sample here; none, with `error` set, when it
/// cannot.
std::unique_ptr<Profiler> profilerOf(ProcessLauncher& launcher, std::string& error) {
#ifdef _WIN32
  (void)launcher;
  error = "--profile records with perf, which is for Linux";
  return nullptr;
#else
  const std::vector<std::string> environment = launcher.environment();
  const std::optional<std::string> perf = findOnPath("perf", environment);
  if (!perf) {
    error = "--profile: perf is not installed (Debian: apt-get install linux-perf)";
    return nullptr;
  }
  auto profiler = std::make_unique<Profiler>(launcher, *perf, environment);
  if (!profiler->check(error)) return nullptr;
  return profiler;
#endif
}

/// Runs the sweep with XTest for its injections and perf for --profile;
/// a usage error when either cannot be had.
int runWithServices(const SweepOptions& options, ProcessLauncher& launcher, bool profile) {
  SweepServices services{launcher};
  std::string error;
  std::unique_ptr<InputInjector> injector;
  if (!options.injections.empty()) {
    injector = openInputInjector(error);
    if (!injector) return usageError(error);
    services.injector = injector.get();
  }
  std::unique_ptr<Profiler> profiler;
  if (profile) {
    profiler = profilerOf(launcher, error);
    if (!profiler) return usageError(error);
    services.profiler = profiler.get();
  }
  catchInterrupts();
  return runSweep(options, services);
}

int parseAndRun(int argc, char** argv) {
  CLI::App app(kDescription, "pollmeter-sweep");
  const VariantOptions variantOptions(app);
  SweepArguments arguments;
  declareOptions(app, arguments);
  if (const std::optional<int> status = parseCommandLine(app, argc, argv, kSweepUsage)) return *status;
  std::string error;
  SweepOptions options;
  if (!outputOf(arguments, options, error)) return usageError(error);
  std::optional<SweepTools> tools = sweepToolsOf(arguments.program, error);
  if (!tools || !assembleOptions(arguments, variantOptions, *tools, options, error)) return usageError(error);
  // Before XTest's connection or any thread: what starts later keeps to
  // the sweep's CPUs.
  if (!options.placement.cpus.empty() && !keepOffCpus(options.placement.cpus, error))
    return usageError("--pin: " + error);
  if (options.duet && !keepOffCpus({options.duet->begin(), options.duet->end()}, error))
    return usageError("--duet: " + error);
  if (!checkVariantsSdl(*tools->launcher, tools->checker, options, error)) return usageError(error);
  return runWithServices(options, *tools->launcher, arguments.profile);
}

}  // namespace

int main(int argc, char** argv) {
  return runReportingFailure("pollmeter-sweep", kSweepFailed, [&] { return parseAndRun(argc, argv); });
}
