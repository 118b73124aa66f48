// The origin record that tools/run writes beside a capture, through the
// writer it runs (pollmeter-origin) on a private Xvfb: what it names of the
// program, the SDL and the machine, and pollmeter-summary's warning when it
// compares captures of the free-running and a paced probe so recorded.
//
// Environment: Xvfb on PATH; no display of the caller is used.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "model/origin.h"
#include "summary/origin_check.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

/// The first `lines` report lines of the probe at `path` on `display`, or
/// fewer when it ends or 20 s pass.
std::string captureOf(const std::string& path, const std::string& display, int lines) {
  harness::ProgramRun probe(path, harness::Sink::Pipe, display);
  const auto deadline = harness::Clock::now() + seconds(20);
  std::string text;
  for (int line = 0; line < lines; ++line) {
    const std::optional<harness::Line> next = probe.nextLine(deadline);
    if (!next) break;
    text += next->text;
  }
  return text;
}

TEST(RunOriginTest, TheRecordNamesTheProgramItsSdlAndTheMachineAndTheSummaryWarnsOfUnlikeCaptures) {
  harness::Xvfb server;
  ASSERT_EQ(server.failure(), "");
  harness::ScratchFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const struct {
    const char* path;
    const char* capture;
    ProgramOrigin program;
    int lines;
  } probes[] = {
      {POLLMETER_PATH, "a.txt", {"pollmeter", false, std::nullopt}, 8},
      {POLLMETER_500_PATH, "p500.txt", {"pollmeter-500", true, 500}, 4},
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(probe.capture);
    const fs::path capture = folder.path() / probe.capture;
    harness::PipedRun writer({POLLMETER_ORIGIN_PATH, probe.path, capture.string()},
                             {"DISPLAY=" + server.display(), "SDL_VIDEODRIVER=x11"});
    const harness::Finished written = writer.finish(seconds(30));
    ASSERT_EQ(written.status, 0) << written.err;
    const std::string said = "pollmeter-origin: " + originPathOf(capture).string() + ": " + probe.program.name;
    EXPECT_EQ(written.err.rfind(said, 0), 0u) << written.err;

    std::vector<std::string> warnings;
    const std::optional<CaptureOrigin> origin =
        originOf(capture.string(), [&warnings](const std::string& warning) { warnings.push_back(warning); });
    ASSERT_TRUE(origin) << (warnings.empty() ? "no record" : warnings.front());
    EXPECT_EQ(origin->writtenBy, "tools/run");
    EXPECT_EQ(origin->program, probe.program);
    EXPECT_EQ(origin->sdl, (SdlOrigin{"sdl2", POLLMETER_SYSTEM_SDL_VERSION}));
    EXPECT_EQ(origin->videoDriver, "x11");
    EXPECT_EQ(origin->hints.at("SDL_VIDEODRIVER"), "x11");
    EXPECT_EQ(origin->machine.host, hostName());
    EXPECT_EQ(origin->machine.kernel.rfind("Linux ", 0), 0u) << origin->machine.kernel;

    std::ofstream(capture, std::ios::binary) << captureOf(probe.path, server.display(), probe.lines);
  }
  harness::PipedRun summary({POLLMETER_SUMMARY_PATH, (folder.path() / "a.txt").string(),
                             (folder.path() / "p500.txt").string()},
                            {});
  const harness::Finished summed = summary.finish(seconds(30));
  EXPECT_EQ(summed.status, 0) << summed.err;
  EXPECT_NE(summed.err.find("pollmeter-summary: warning: " + (folder.path() / "p500.txt").string() +
                            " (pollmeter-500, paced) is compared with " + (folder.path() / "a.txt").string() +
                            " (pollmeter, free-running)"),
            std::string::npos)
      << summed.err;
}

}  // namespace
