// pollmeter-origin: writes the origin record (model/origin.h) beside a
// capture that a probe is about to make, as pollmeter-sweep --save does for
// its runs: the program, the SDL and video driver that pollmeter-sdl-check
// finds under this process's environment (the probe's, display and
// LD_LIBRARY_PATH included), the SDL hints set, and the machine. tools/run
// runs it before the probe when the probe's lines go to a file.
//
//   pollmeter-origin PROGRAM CAPTURE
//
// Exit status: 0 written (with a note on standard error when SDL could not
// be looked at: the record then names no SDL), 1 the record could not be
// written, 2 usage.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli/command_line.h"
#include "model/origin.h"
#include "model/printable.h"
#include "sweep/capture_origin.h"
#include "sweep/machine.h"
#include "sweep/process.h"
#include "sweep/sdl_choice.h"

#ifndef POLLMETER_VERSION
#define POLLMETER_VERSION "unknown"
#endif

namespace {

/// "pollmeter-origin: TEXT" on standard error, TEXT through printable.
void say(const std::string& text) { (void)std::fprintf(stderr, "pollmeter-origin: %s\n", printable(text).c_str()); }

/// The SDL that `program` would load under `environment`, as
/// pollmeter-sdl-check finds it; none, with `error` set, when it cannot.
std::optional<VariantSdl> probeSdl(ProcessLauncher& launcher, const std::string& program,
                                   const std::vector<std::string>& environment, std::string& error) {
  const std::optional<std::string> checker = sdlCheckPath();
  if (!checker) {
    error = "cannot find pollmeter-sdl-check beside this program";
    return std::nullopt;
  }
  const SdlApi api = programSdlApi(program);
  std::optional<SdlCheck> check = checkSdl(launcher, *checker, api, environment, error, program);
  if (!check) return std::nullopt;
  return VariantSdl{targetOf(api, *check, environment), std::move(*check)};
}

int run(int argc, char** argv) {
  CLI::App app("Writes the origin record beside a capture that PROGRAM is about to make: CAPTURE.origin.json.",
               "pollmeter-origin");
  std::string program;
  std::string capture;
  app.add_option("PROGRAM", program, "the probe that makes the capture (a path)")->required();
  app.add_option("CAPTURE", capture, "the capture's path")->required();
  if (const std::optional<int> status = parseCommandLine(app, argc, argv, 2)) return *status;

  std::unique_ptr<ProcessLauncher> launcher = systemLauncher();
  const std::vector<std::string> environment = launcher->environment();
  std::string error;
  const std::optional<VariantSdl> sdl = probeSdl(*launcher, program, environment, error);
  if (!sdl) say("note: the record names no SDL: " + error);
  const CaptureOrigin origin = captureOrigin(program, environment, sdl ? &*sdl : nullptr,
                                             collectMachine(POLLMETER_VERSION, environment), "tools/run");
  if (!writeOrigin(capture, origin, error)) {
    say(error);
    return 1;
  }
  say(originPathOf(capture).string() + ": " + originText(origin));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runReportingFailure("pollmeter-origin", 1, [&] { return run(argc, argv); });
}
