// pollmeter-sweep: which part of SDL a drain pays for, by running the probe
// under each variant of its environment in turn and comparing the runs.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
#include "formats/plot.h"
#include "formats/table.h"
#include "sweep/presets.h"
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
/// or a path; none when it is not an executable file.
std::optional<std::string> probePath(const std::string& program) {
  const std::string name = program.starts_with("sdl3/") ? program.substr(5) : program;
  if (name == "pollmeter" || name == "pollmeter-500" || name == "pollmeter-1000") {
    // The Windows zip keeps sdl3/ beside bin/, not in it.
    const std::vector<std::string> folders =
        name == program ? std::vector{ownFolder()} : std::vector{ownFolder(), ownFolder() + "/.."};
    for (const std::string& folder : folders)
      if (std::string path = (std::filesystem::path(folder) / (program + kExecutableSuffix)).string();
          isExecutableFile(path))
        return path;
    return std::nullopt;
  }
  return isExecutableFile(program) ? std::optional(program) : std::nullopt;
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

/// What is wrong with `variant`'s SDL as `answer`, the check of `request`,
/// found it; empty when nothing is.
std::string sdlProblem(const Variant& variant, const SdlCheckRequest& request, const SdlCheckAnswer& answer) {
  const std::vector<std::string>& environment = request.environment;
  if (!answer.check) return variant.name + ": " + answer.error + " (" + displaysText(environment) + ")";
  const SdlCheck& check = *answer.check;
  if (const std::string mismatch = sdlMismatch(variant.sdlLibraries, libraryPaths(check.libraries));
      !variant.sdlLibraries.empty() && !mismatch.empty())
    return variant.name + ": SDL under its environment " + mismatch;
  if (isHeadlessDriver(check.driver) && targetOf(request.api, check, environment).videoDriver != check.driver)
    return "no display reachable: under variant " + variant.name + " SDL chose its " + check.driver +
           " video driver, which draws nowhere (" + displaysText(environment) +
           "); start an X server or a Wayland compositor, or ask for that driver with --driver " + check.driver;
  return {};
}

/// Checks the SDL of each variant before the sweep: the libraries it asks
/// for are the ones SDL loads, and a display is reachable. Fills each
/// variant's libraries to check in the runs and `options.sdl`; empty when
/// all is well, else what is wrong.
std::string checkVariantsSdl(ProcessLauncher& launcher, const std::string& checker, SweepOptions& options) {
  const std::vector<std::string> base = launcher.environment();
  // A program's SDL is read from its file: once each.
  std::map<std::string, SdlApi> apis;
  std::vector<SdlCheckRequest> requests;
  for (const Variant& variant : options.variants) {
    const std::string program = variant.program.value_or(options.program.front());
    auto api = apis.find(program);
    if (api == apis.end()) {
      if (!isExecutableFile(program))
        return variant.name + ": there is no SDL 3 build of the probe at " + program +
               " (tools/build builds sdl3/ once every SDL is built)";
      api = apis.emplace(program, programSdlApi(program)).first;
    }
    requests.push_back({api->second, program, applyChanges(base, variant.changes)});
  }
  std::vector<SdlCheckAnswer> answers;
  {
    CheckProgress progress(standardErrorIsTerminal());
    answers = checkSdlEach(launcher, checker, requests, checksAtOnce(),
                           [&progress](std::size_t done, std::size_t all) { progress.show(done, all); });
  }
  for (std::size_t index = 0; index < options.variants.size(); ++index) {
    Variant& variant = options.variants[index];
    std::string problem = sdlProblem(variant, requests[index], answers[index]);
    // On a loaded machine SDL now and then finds no X display that is there
    // (under Xvfb at a load of 20: 4 of 1500 checks 8 at once, and one of
    // the first 187 one at a time): a problem stands once a second check,
    // made alone, finds it too.
    if (!problem.empty()) {
      answers[index] = std::move(checkSdlEach(launcher, checker, {requests[index]}, 1).front());
      problem = sdlProblem(variant, requests[index], answers[index]);
    }
    if (!problem.empty()) return problem;
    const SdlCheck& check = *answers[index].check;
    if (variant.sdlLibraries.empty()) variant.sdlLibraries = libraryPaths(check.libraries);
    options.sdl.push_back({targetOf(requests[index].api, check, requests[index].environment), check});
  }
  return {};
}


std::string unknownPreset(const std::string& name) {
  std::string known;
  for (const std::string& each : presetNames()) known += (known.empty() ? "" : ", ") + each;
  return "--preset: unknown preset \"" + name + "\" (known: " + known + ")";
}

/// The SDL that the probe at `probe` runs on in the sweep's own
/// environment, as pollmeter-sdl-check finds it there, with the video
/// driver that environment asks for (SDL_VIDEODRIVER, else the one --driver
/// given). The pump preset's hints follow it. None, `error` set, when SDL
/// cannot be started there.
std::optional<SdlTarget> probeSdlTarget(ProcessLauncher& launcher, const std::string& checker,
                                        const std::string& probe, const std::vector<VariantArgument>& given,
                                        std::string& error) {
  std::optional<SdlTarget> target =
      sdlTargetOf(launcher, checker, probe, Variant{"default", {}, ""}, launcher.environment(), error);
  if (!target || !target->videoDriver.empty()) return target;
  std::vector<std::string> drivers;
  for (const auto& [kind, value] : given)
    if (kind == VariantArgument::Kind::kDriver) drivers.push_back(value);
  if (drivers.size() == 1) target->videoDriver = drivers.front();
  return target;
}

/// "SDL 2.26.5, Linux, video driver x11", for the line that says which SDL's
/// hints --preset pump offers.
std::string targetText(const SdlTarget& target) {
  return describeSdl(target) + (target.os == TargetOs::kWindows ? ", Windows, " : ", Linux, ") +
         (target.videoDriver.empty() ? "SDL's own choice of video driver" : "video driver " + target.videoDriver);
}

const char* const kFooter =
    "Each round runs every variant once, in an order that rotates from one round to\n"
    "the next. A run ends as a user would end it (SIGTERM; WM_CLOSE to the probe's\n"
    "window on Windows); one that exits non-zero, writes no report line, or has not\n"
    "ended after --grace is reported with the end of its standard error, and its\n"
    "lines are left out.\n"
    "\n"
    "Before the first run, pollmeter-sdl-check loads each variant's SDL under\n"
    "its environment: the output names its version and the video driver SDL\n"
    "chose, and each run fails whose probe did not load that SDL.\n"
    "\n"
    "Each run is one sample of its variant: the lines of a run share its\n"
    "conditions, so they are not independent. Each variant is compared with the\n"
    "first by its runs' p50s and p99s: the ratio (the median of the ratios of one\n"
    "run of each) with a distribution-free 95 % interval for the whole family of\n"
    "comparisons (each at 1 - 0.05 / comparisons), and a verdict, slower or faster\n"
    "only when the whole p50 interval lies beyond --threshold; \"any difference <\n"
    "2 %\" when it lies wholly within. With too few runs for an interval (4 of each\n"
    "for one comparison, 5 for 2 to 6, 6 for 7 to 23) there is no verdict. The U\n"
    "test of the lines is shown but decides nothing. A variant whose rounds differ\n"
    "from each other (the smallest p of any two, times the number of pairs, below\n"
    "0.01) is marked unstable, and one whose runs fall into separate groups is\n"
    "warned of.\n"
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
    "no display reachable): nothing ran; 3 with --fail-if-slower, a variant is\n"
    "slower than the first; 128 plus the signal's number (130, 143, 129) when\n"
    "Ctrl-C, SIGTERM or SIGHUP ended the sweep.";

int parseAndRun(int argc, char** argv) {
  std::string program = "pollmeter";
  double seconds = kDefaultSeconds;
  double grace = 5;
  std::size_t rounds = kDefaultRounds;
  std::size_t warmup = kDefaultWarmup;
  std::optional<std::string> pin;
  std::optional<std::string> priority;
  std::optional<double> motions;
  bool profile = false;
  SweepOptions options;

  CLI::App app(
      "Runs pollmeter (or another probe) under each variant of its environment in\n"
      "turn, in interleaved rounds, and compares the variants' drain times: which\n"
      "part of SDL a drain pays for, and what a hint takes off it.\n",
      "pollmeter-sweep");
  const VariantOptions variantOptions(app);
  app.add_option("--program", program,
                 "pollmeter, pollmeter-500, pollmeter-1000 (beside this\n"
                 "program), sdl3/pollmeter and the like (their SDL 3 builds)\n"
                 "or the PATH of a probe (default pollmeter).")
      ->type_name("PROGRAM");
  app.add_option("--seconds", seconds, "Length of each run (default " + formattedDefault(kDefaultSeconds) + ").")
      ->type_name("S")
      ->check(CLI::Range(0.5, 86400.0));
  app.add_option("--rounds", rounds,
                 "Number of rounds (default " + std::to_string(kDefaultRounds) + "); at least 4\n"
                 "for a verdict on two variants, 5 for up to 6 variants.")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1000}));
  app.add_option("--warmup", warmup,
                 "Run each variant N times before the counted rounds, in no\n"
                 "figure (default " + std::to_string(kDefaultWarmup) + "); --save keeps them as\n"
                 "DIR/VARIANT-ROUND-warmup.txt.")->type_name("N")
      ->check(CLI::Range(std::size_t{0}, std::size_t{100}));
  app.add_option("--pin", pin,
                 "Run the probe on these CPUs only, a Linux CPU list such as\n"
                 "1 or 0,2-3; the sweep (and its XTest motions) moves to the\n"
                 "other CPUs, where there are any.")->type_name("CPUS");
  app.add_option("--priority", priority,
                 "Raise the probe's scheduling priority: nice:N (nice level\n"
                 "N, -20 to 19) or fifo:N (SCHED_FIFO at N, 1 to 99); on\n"
                 "Windows a priority class (nice:-1 to -9 above normal,\n"
                 "-10 and below high, fifo real-time). fifo can starve the\n"
                 "display server on the probe's CPU: see docs/sweep.md.")->type_name("LEVEL");
  app.add_option("--grace", grace,
                 "How long a run may take to end once asked, before it is\n"
                 "killed (default 5).")->type_name("S")->check(CLI::Range(0.1, 600.0));
  app.add_option("--motions", motions,
                 "Move the pointer RATE times a second in the probe's window\n"
                 "through XTest (X11), so that drains find a queue of events:\n"
                 "--inject motions:RATE.")
      ->type_name("RATE")->check(CLI::Range(1.0, 1e6));
  std::vector<std::string> injections;
  app.add_option("--inject", injections,
                 "Put KIND of input into the probe's window RATE times a\n"
                 "second through XTest (X11): motions (the pointer moved a\n"
                 "pixel), keys (\"a\" pressed and released), buttons (the\n"
                 "left one clicked) or wheel (one step). Repeat for more\n"
                 "kinds, each at its own rate.")
      ->type_name("KIND:RATE")
      ->allow_extra_args(false);
  app.add_flag("--profile", profile,
                 "Also record each run with perf (cpu-clock at 1000 Hz, call\n"
                 "chains unwound from 8 KB of stack) and show where each\n"
                 "variant's time goes, by shared object, function and SDL\n"
                 "function: the whole process's, and the drain's (chains\n"
                 "through the probe's runPass); warns below 1000 samples.\n"
                 "One variant alone is profiled without comparison (Linux).");
  auto* json = app.add_flag_callback("--json", [&options] { options.output.format = OutputFormat::kJson; },
                 "Write pollmeter-summary's JSON document, with the sweep's\n"
                 "variants, runs and checks under \"sweep\".");
  auto* csv = app.add_flag_callback("--csv", [&options] { options.output.format = OutputFormat::kCsv; },
                 "Write pollmeter-summary's CSV, one row per variant.")->excludes(json);
  addComparisonOptions(app, options.thresholdPercent, options.output.format, json, csv, "variant");
  auto* openmetrics = app.add_flag_callback("--openmetrics",
                 [&options] { options.output.format = OutputFormat::kOpenMetrics; },
                 "Write pollmeter-summary's OpenMetrics exposition instead of\n"
                 "the table, each variant told apart by variant=\"NAME\", its\n"
                 "info metric naming the program, the SDL its runs loaded,\n"
                 "the video driver and the machine.")
      ->excludes(json, csv);
  app.add_flag_callback("--prometheus-text", [&options] { options.output.format = OutputFormat::kPrometheusText; },
                 "The same in Prometheus's text format 0.0.4 (the\n"
                 "Pushgateway, the textfile collector, promtool).")
      ->excludes(json, csv, openmetrics);
  std::vector<std::string> labels;
  app.add_option("--label", labels,
                 "With --openmetrics or --prometheus-text: add the label\n"
                 "KEY=\"VALUE\" to every sample (repeat for more).")
      ->type_name("KEY=VALUE")
      ->allow_extra_args(false);
  app.add_option("--plot", options.output.plot,
                 "Also draw each variant's drains over its runs and their\n"
                 "histogram into FILE (.png or .svg) with gnuplot.")
      ->type_name("FILE")
      ->check(plotPathProblem);
  app.add_option("--save", options.save,
                 "Keep every run's capture as DIR/VARIANT-ROUND.txt, which\n"
                 "pollmeter-summary reads, and the machine's record as\n"
                 "DIR/machine.json.")->type_name("DIR");
  app.add_flag("--fail-if-slower", options.failIfSlower,
                 "Exit with status 3 when any variant is slower than the\n"
                 "first.");
  app.get_formatter()->column_width(22);
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", "pollmeter-sweep " POLLMETER_VERSION);
  app.footer(kFooter);
  if (const std::optional<int> status = parseCommandLine(app, argc, argv, kSweepUsage)) return *status;
  {
    std::string error;
    std::optional<std::vector<MetricLabel>> parsed = parseLabels(labels, error);
    if (!parsed) return usageError(error);
    if (!parsed->empty() && !isExposition(options.output.format))
      return usageError("--label: labels only an exposition (--openmetrics or --prometheus-text)");
    options.output.labels = std::move(*parsed);
  }

  const bool noDefault = variantOptions.noDefault();
  if (!noDefault) options.variants.push_back({"default", {}, "the environment as it is"});
  // The variants in the order of the command line, whatever their kind.
  const std::vector<VariantArgument> given = variantOptions.given();
  // SDL is asked only when the drivers are wanted: it starts each one.
  const bool wantsDrivers = std::any_of(given.begin(), given.end(), [](const VariantArgument& argument) {
    return argument.kind == VariantArgument::Kind::kPreset && argument.value == "drivers";
  });
  if (program.empty())
    return usageError("--program: no program given: name pollmeter, pollmeter-500, pollmeter-1000 or a probe's path");
  const std::optional<std::string> probe = probePath(program);
  if (!probe) return usageError("--program: cannot find " + program + " (not an executable file)");
  const SdlApi probeApi = programSdlApi(*probe);
  std::unique_ptr<ProcessLauncher> launcher = systemLauncher();
  const std::optional<std::string> checker = sdlCheckPath();
  if (!checker) return usageError("cannot find pollmeter-sdl-check, which pollmeter-sweep runs, beside it");
  std::vector<std::string> drivable;
  if (wantsDrivers) {
    std::string error;
    std::optional<std::vector<std::string>> drivers =
        startingVideoDrivers(*launcher, *checker, *probe, launcher->environment(), error);
    if (!drivers) return usageError("--preset drivers: " + std::move(error));
    drivable = std::move(*drivers);
  }
  SdlChoiceContext sdlContext{sdlCacheFolder(launcher->environment()), *probe, std::nullopt, fileExists};
  const std::vector<std::string> unnamed = unnamedSdlNames(given);
  std::size_t nextUnnamed = 0;
  for (const auto& [kind, value] : given) {
    switch (kind) {
      case VariantArgument::Kind::kText: {
        VariantParse parsed = parseVariant(value);
        if (!parsed.variant) return usageError("--variant: " + parsed.error);
        options.variants.push_back(std::move(*parsed.variant));
        break;
      }
      case VariantArgument::Kind::kFile: {
        std::ifstream file(value);
        if (!file) return usageError("--variants: cannot read " + value);
        std::string error;
        std::optional<std::vector<Variant>> read = readVariants(file, value, error);
        if (!read) return usageError("--variants: " + error);
        options.variants.insert(options.variants.end(), read->begin(), read->end());
        break;
      }
      case VariantArgument::Kind::kSdl: {
        const SdlArgument argument = splitSdlArgument(value);
        std::string error;
        std::optional<Variant> variant;
        if (isSdlVersion(argument.value)) {
          if (argument.value.starts_with("2.") && !sdlContext.systemSdl2)
            sdlContext.systemSdl2 = systemSdl2(*launcher, *checker);
          variant = versionVariant(argument.value, sdlContext, error);
          if (!variant) return usageError(error);
        } else {
          const std::string path = absolute(argument.value);
          if (!fileExists(path)) return usageError("--sdl: no such library: " + argument.value);
          variant = pathVariant(path, sdlContext, error);
          if (!variant) return usageError("--sdl: " + error);
          if (argument.name.empty()) variant->name = unnamed.at(nextUnnamed++);
        }
        if (!argument.name.empty()) variant->name = argument.name;
        // An SDL 3 program loads no libSDL2 to swap.
        if (probeApi == SdlApi::kSdl3 && !variant->program &&
            std::any_of(variant->sdlLibraries.begin(), variant->sdlLibraries.end(), [](const std::string& path) {
              return std::filesystem::path(path).filename().string().find("SDL2") != std::string::npos;
            }))
          return usageError(mixedSdlError(value, program));
        options.variants.push_back(std::move(*variant));
        break;
      }
      case VariantArgument::Kind::kDriver:
        if (value.empty() || value.find_first_of(",=") != std::string::npos)
          return usageError("--driver: \"" + value + "\" is not a driver name");
        options.variants.push_back(driverVariant(value));
        break;
      case VariantArgument::Kind::kPreset: {
        // Only the pump's hints follow the probe's SDL: no other preset
        // needs it asked.
        SdlTarget target;
        if (value == "pump") {
          std::string error;
          std::optional<SdlTarget> found = probeSdlTarget(*launcher, *checker, *probe, given, error);
          if (!found) return usageError("--preset pump: " + std::move(error));
          target = std::move(*found);
        }
        std::optional<Preset> preset = presetVariants(value, target, drivable);
        if (!preset) return usageError(unknownPreset(value));
        if (value == "pump")
          (void)std::fprintf(stderr, "pollmeter-sweep: --preset pump for %s\n", printable(targetText(target)).c_str());
        for (const std::string& note : preset->notes)
          (void)std::fprintf(stderr, "pollmeter-sweep: --preset %s: %s\n", value.c_str(), printable(note).c_str());
        options.variants.insert(options.variants.end(), preset->variants.begin(), preset->variants.end());
        break;
      }
    }
  }
  // A profile is worth having of one variant alone; a comparison needs two.
  if (options.variants.empty() && profile)
    return usageError("nothing to run: --no-default leaves no variant (--variant, --variants, --sdl, --driver or "
                      "--preset)");
  if (options.variants.size() < 2 && !profile)
    return usageError("nothing to compare: give at least " + std::string(noDefault ? "two variants" : "one variant") +
                      " (--variant, --variants, --sdl, --driver or --preset), or --profile for one alone");
  std::set<std::string> names;
  for (const Variant& each : options.variants)
    if (!names.insert(each.name).second) return usageError("two variants are named " + each.name + " (--sdl NAME=PATH names one)");

  options.program = {*probe};
  if (!options.injections.empty() && freeRunningProbe(*probe))
    (void)std::fprintf(stderr, "pollmeter-sweep: note: %s\n", kFreeRunningNote);
  options.rounds = rounds;
  options.warmup = warmup;
  options.version = POLLMETER_VERSION;
  options.limits.length = std::chrono::milliseconds(std::llround(seconds * 1000));
  options.limits.grace = std::chrono::milliseconds(std::llround(grace * 1000));
  if (motions) options.injections.push_back({InjectKind::kMotions, *motions});
  for (const std::string& text : injections) {
    std::string error;
    const std::optional<Injection> injection = parseInjection(text, error);
    if (!injection) return usageError(error);
    if (std::any_of(options.injections.begin(), options.injections.end(),
                    [&injection](const Injection& earlier) { return earlier.kind == injection->kind; }))
      return usageError("--inject " + text + ": " + injectKindName(injection->kind) + " are injected once already" +
                        (injection->kind == InjectKind::kMotions && motions ? " (--motions)" : ""));
    options.injections.push_back(*injection);
  }
  options.progress = standardErrorIsTerminal();

  if (pin) {
    std::string error;
    std::optional<std::vector<int>> cpus = parseCpuList(*pin, availableCpus(), error);
    if (!cpus) return usageError("--pin: " + error);
    options.placement.cpus = std::move(*cpus);
  }
  if (priority) {
    std::string error;
    options.placement.priority = parsePriority(*priority, error);
    if (!options.placement.priority) return usageError("--priority: " + error);
    if (const std::string problem = checkPriority(*options.placement.priority); !problem.empty())
      return usageError("--priority: cannot raise the probe to " + problem);
  }
  // Before XTest's connection or any thread: what starts later keeps to
  // the sweep's CPUs.
  if (!options.placement.cpus.empty())
    if (const std::string problem = keepOffCpus(options.placement.cpus); !problem.empty())
      return usageError("--pin: " + problem);

  if (const std::string problem = checkVariantsSdl(*launcher, *checker, options); !problem.empty())
    return usageError(problem);
  SweepServices services{*launcher};
  std::unique_ptr<InputInjector> injector;
  if (!options.injections.empty()) {
    std::string error;
    injector = openInputInjector(error);
    if (!injector) return usageError(error);
    services.injector = injector.get();
  }
  std::unique_ptr<Profiler> profiler;
  if (profile) {
#ifdef _WIN32
    return usageError("--profile records with perf, which is for Linux");
#else
    const std::vector<std::string> environment = launcher->environment();
    const std::optional<std::string> perf = findOnPath("perf", environment);
    if (!perf) return usageError("--profile: perf is not installed (Debian: apt-get install linux-perf)");
    profiler = std::make_unique<Profiler>(*launcher, *perf, environment);
    if (const std::string problem = profiler->check(); !problem.empty()) return usageError(problem);
    services.profiler = profiler.get();
#endif
  }
  catchInterrupts();
  return runSweep(options, services);
}

}  // namespace

int main(int argc, char** argv) {
  return runReportingFailure("pollmeter-sweep", kSweepFailed, [&] { return parseAndRun(argc, argv); });
}
