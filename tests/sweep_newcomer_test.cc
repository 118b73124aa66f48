// What a newcomer meets first in pollmeter-sweep and tools/build-sdl, run
// from outside as a user runs them: on a terminal (under script, which gives
// them a pty) or into a pipe, against a private Xvfb, an installed layout
// made in a scratch folder, and an SDL "archive" small enough to build in
// seconds. One table of cases, each with the status and the messages it now
// gets; then pollmeter-sdl-check's search for SDL along a probe's run path.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "display_test.h"
#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Finished;
using harness::PipedRun;
using namespace std::chrono_literals;

/// `text` as one word of a POSIX shell's command line.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

/// `argv` run on a terminal: script gives it a pty, and its status.
std::vector<std::string> onTerminal(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& word : argv) command += (command.empty() ? "" : " ") + quoted(word);
  return {"script", "-qec", command, "/dev/null"};
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

/// Copies the program at `from` to `to`, executable.
void copyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

/// An SDL2-0.0.1.tar.gz of one C file, its SHA256SUMS beside it, in
/// `folder`: a library that tools/build-sdl configures, builds and installs
/// as it does SDL's, in a few seconds. Its path; empty when it cannot be made.
std::string smallSdlArchive(const fs::path& folder) {
  const fs::path source = folder / "source/SDL2-0.0.1";
  write(source / "CMakeLists.txt",
        "cmake_minimum_required(VERSION 3.16)\nproject(small C)\n"
        "add_library(SDL2 SHARED small.c)\ninstall(TARGETS SDL2)\n");
  write(source / "small.c", "int SDL_small(void) { return 1; }\n");
  write(source / "LICENSE.txt", "zlib\n");
  const std::string archive = (folder / "SDL2-0.0.1.tar.gz").string();
  PipedRun pack({"sh", "-c",
                 "tar -czf " + quoted(archive) + " -C " + quoted((folder / "source").string()) +
                     " SDL2-0.0.1 && cd " + quoted(folder.string()) + " && sha256sum SDL2-0.0.1.tar.gz > SHA256SUMS"},
                {});
  return pack.finish(30s).status == 0 ? archive : std::string();
}

/// One thing a newcomer does, and what it now gets.
struct Trip {
  const char* label;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  int status;
  std::vector<std::string> wanted;    ///< each in standard output or error
  std::vector<std::string> unwanted;  ///< none in either
};

class SweepNewcomerTest : public harness::DisplayTest {
 protected:
  harness::ScratchFolder scratch_;
};

TEST_F(SweepNewcomerTest, EachTripUpNowGetsAStatusAndAMessageThatSayWhatHappens) {
  const fs::path& root = scratch_.path();
  const std::string sweep = POLLMETER_SWEEP_PATH;
  const std::string buildSdl = std::string(PROJECT_ROOT) + "/tools/build-sdl";
  const std::vector<std::string> twoRounds{sweep, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0",
                                           "--seconds", "0.5", "--seed", "4", "--rounds", "2"};
  const std::string archive = smallSdlArchive(root / "archive");
  ASSERT_FALSE(archive.empty());
  const std::vector<std::string> smallBuild{buildSdl, "--archive", archive, "sdl2", "linux"};
  // A cache that holds a build of 2.32.10 only.
  write(root / "cache/pollmeter/sdl2-linux-2.32.10-k1/lib/libSDL2-2.0.so.0", "SDL");
  write(root / "cache/pollmeter/sdl2-linux-2.32.10-k1/.built", "SDL2 2.32.10 linux\n");

  std::vector<Trip> trips{
      {"a sweep on a terminal says where it is, the time left and the last p50",
       onTerminal(twoRounds),
       {display_},
       0,
       {"pollmeter-sweep: round 1 of 2, run 1 of 4 (default), ", "round 2 of 2, run 4 of 4 (",
        " left; last: quiet p50 ", " ms"},
       {}},
      {"a sweep into a pipe draws no progress line", twoRounds, {display_}, 0, {"round 2: quiet default"},
       {"run 1 of 4", "\r"}},
      {"an SDL build into a log says each stage on a line of its own",
       smallBuild,
       {"XDG_CACHE_HOME=" + (root / "cache-log").string()},
       0,
       {"build-sdl: SDL2 0.0.1: extracting SDL2-0.0.1.tar.gz\n", "build-sdl: SDL2 0.0.1: configuring\n",
        "build-sdl: SDL2 0.0.1: building with ", "build-sdl: SDL2 0.0.1: installing\n",
        "build-sdl: SDL2 0.0.1 for linux built in "},
       {"\r", "steps (", "checks"}},
      {"an SDL build on a terminal counts the build's own steps",
       onTerminal(smallBuild),
       {"XDG_CACHE_HOME=" + (root / "cache-terminal").string()},
       0,
       {"\rbuild-sdl: SDL2 0.0.1: configuring, ", "building, 2 of 2 steps (100 %)",
        "0.0.1 for linux built in "},
       {}},
      {"an --sdl version not built names the command that builds that version, and the nearest build",
       {sweep, "--sdl", "2.32.1"},
       {display_, "XDG_CACHE_HOME=" + (root / "cache").string()},
       2,
       {"no build of sdl2 2.32.1 in ", "(the nearest it holds: 2.32.10): tools/build-sdl --version 2.32.1 sdl2 "
                                       "linux builds it"},
       {"runs of"}},
      {"--preset pump leaves out a row of a video driver SDL did not choose, and says why",
       {sweep, "--preset", "pump", "--seconds", "0.5", "--rounds", "1"},
       {display_},
       0,
       {"--preset pump for SDL 2", "left out no-libdecor (SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR=0): it changes only "
                                   "SDL's wayland video driver, and SDL chose x11 here",
        "no-joystick-update: SDL_AUTO_UPDATE_JOYSTICKS=0"},
       {"no-libdecor: "}},
  };
  if (fs::exists(std::string(PROJECT_ROOT) + "/../shared/sdl/SHA256SUMS"))
    trips.push_back({"build-sdl, asked for a version it holds no archive of, names those it can build",
                     {buildSdl, "--cached", "--version", "2.32.1", "sdl2", "linux"},
                     {},
                     1,
                     {"build-sdl: no SDL2 2.32.1 in ", " can be built from there (the nearest: "},
                     {}});
#ifdef SDL3_PROBE_PATH
  // An installed sweep (its check without the build tree's run path) and an
  // SDL 3 probe of another tree, which finds its SDL 3 by its own run path.
  copyProgram(sweep, root / "installed/bin/pollmeter-sweep");
  copyProgram(SDL_CHECK_INSTALLED_PATH, root / "installed/libexec/pollmeter/pollmeter-sdl-check");
  copyProgram(SDL3_PROBE_PATH, root / "elsewhere/pollmeter");
  trips.push_back({"an installed sweep runs an SDL 3 probe of another tree on the SDL its run path names",
                   {(root / "installed/bin/pollmeter-sweep").string(), "--program",
                    (root / "elsewhere/pollmeter").string(), "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0",
                    "--seconds", "0.5", "--rounds", "1"},
                   {display_, "LD_LIBRARY_PATH="},
                   0,
                   {"default: the environment as it is; SDL 3.", "(sdl3), video driver x11"},
                   {"cannot load SDL 3"}});
#endif

  for (const Trip& trip : trips) {
    SCOPED_TRACE(trip.label);
    PipedRun run(trip.argv, trip.environment);
    const Finished finished = run.finish(150s);
    const std::string output = finished.out + finished.err;
    EXPECT_EQ(finished.status, trip.status) << output;
    for (const std::string& piece : trip.wanted)
      EXPECT_NE(output.find(piece), std::string::npos) << piece << "\n" << output;
    for (const std::string& piece : trip.unwanted)
      EXPECT_EQ(output.find(piece), std::string::npos) << piece << "\n" << output;
  }
}

#ifdef SWEEP_SDL3_PREFIX
/// pollmeter-sdl-check given a probe: the SDL 3 it loads, by the path of
/// its "library" line; empty, with the output in `shown`, when it loaded none.
std::string checkedSdl3(const std::string& check, const fs::path& probe, const std::vector<std::string>& settings,
                        std::string& shown) {
  std::vector<std::string> environment{"SDL_VIDEODRIVER=offscreen", "LD_LIBRARY_PATH="};
  environment.insert(environment.end(), settings.begin(), settings.end());
  PipedRun run({check, "3", probe.string()}, environment);
  const Finished finished = run.finish(60s);
  shown = finished.out + finished.err;
  const std::size_t line = finished.out.find("library 3.");
  if (finished.status != 0 || line == std::string::npos) return {};
  const std::size_t path = finished.out.find(' ', line + 8) + 1;
  return finished.out.substr(path, finished.out.find('\n', path) - path);
}

TEST(SdlCheckSearchTest, TheCheckLoadsTheSdlThatTheProbesOwnLoaderWould) {
  const harness::ScratchFolder scratch;
  const fs::path& root = scratch.path();
  // Each probe carries $ORIGIN/../lib: root/lib holds an SDL 3 of its own.
  copyProgram(RUNPATH_PROBE_PATH, root / "bin/runpath-probe");
  copyProgram(RPATH_PROBE_PATH, root / "bin/rpath-probe");
  const fs::path cached = fs::canonical(fs::path(SWEEP_SDL3_PREFIX) / "lib/libSDL3.so.0");
  fs::create_directories(root / "lib");
  fs::copy_file(cached, root / "lib/libSDL3.so.0");
  const std::string own = fs::canonical(root / "lib/libSDL3.so.0").string();
  const std::string libraryPath = "LD_LIBRARY_PATH=" + cached.parent_path().string();
  const struct {
    const char* label;
    const char* check;
    const char* probe;
    std::vector<std::string> settings;
    std::string loaded;
  } cases[] = {
      // Installed, the check has no run path of its own: only the probe's finds SDL 3.
      {"DT_RUNPATH, installed check", SDL_CHECK_INSTALLED_PATH, "runpath-probe", {}, own},
      {"DT_RUNPATH comes after LD_LIBRARY_PATH", SDL_CHECK_INSTALLED_PATH, "runpath-probe", {libraryPath},
       cached.string()},
      {"DT_RPATH comes before LD_LIBRARY_PATH", SDL_CHECK_INSTALLED_PATH, "rpath-probe", {libraryPath}, own},
      // The build tree's check runs with a run path to the cache's SDL 3:
      // the probe's own comes first.
      {"the probe's run path before the check's own", SDL_CHECK_PATH, "runpath-probe", {}, own},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    std::string shown;
    EXPECT_EQ(checkedSdl3(test.check, root / "bin" / test.probe, test.settings, shown), test.loaded) << shown;
  }
}
#endif

}  // namespace
