// pollmeter-summary's and pollmeter-sweep's --plot through the real gnuplot,
// run from outside through the test harness: capture names and plot paths
// that would run a command if they reached gnuplot's script as they are,
// and plots whose writes fail part way.
//
// Environment: gnuplot on PATH (every test skipped without it), prlimit
// (util-linux); the sweep runs pollmeter on SDL's offscreen driver, so no
// display is needed. The full file system is a 16 KiB tmpfs mounted in a
// mount namespace of the test's own, skipped where that is not permitted.
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;
using harness::Finished;
using namespace std::chrono_literals;

/// What a payload in a name would create, in the folder that the programs run in.
constexpr const char* kPayloadFile = "PWNED";

enum class Program { kSummary, kSweep };

const char* nameOf(Program program) { return program == Program::kSummary ? "pollmeter-summary" : "pollmeter-sweep"; }

/// The program's arguments that plot into `plot`: the summary of `capture`,
/// or a sweep of two variants of one short round.
std::vector<std::string> plotting(Program program, const std::string& plot, const std::string& capture = "run.txt") {
  if (program == Program::kSummary) return {POLLMETER_SUMMARY_PATH, "--plot", plot, capture};
  return {POLLMETER_SWEEP_PATH, "--program", POLLMETER_PATH, "--seconds", "0.5", "--rounds", "1",
          "--variant", "other:SOME_SETTING=1", "--plot", plot};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

/// What `folder` holds, hidden files too, by their paths under it.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
    names.insert(entry.path().lexically_relative(folder).generic_string());
  return names;
}

/// Whether `bytes` are a picture written to its end: a PNG's IEND chunk, an SVG's closing tag.
bool whole(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG\r\n")) return bytes.ends_with(std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  const std::string_view text(bytes);
  return text.find("<svg") != std::string_view::npos &&
         text.substr(0, text.find_last_not_of(" \t\r\n") + 1).ends_with("</svg>");
}

/// Report lines at 1 GHz: drains of 7 to 12 microseconds, and a stall of
/// 5 ms every 100 lines, which the plot marks with a key of its own.
std::string captureLines(int lines) {
  std::string text;
  char line[96];
  for (int i = 1; i <= lines; ++i) {
    const int ticks = i % 100 == 0 ? 5'000'003 : 7001 + (i * 7919) % 5000;
    (void)std::snprintf(line, sizeof line, "time: %d.%03dms | sample: %5d | events:  0\n", ticks / 1'000'000,
                        (ticks + 500) / 1000 % 1000, ticks);
    text += line;
  }
  return text;
}

/// The test's own folder, in which each case gets a new one of its own,
/// holding the capture run.txt: the working folder of the test and of the
/// programs it runs, where gnuplot's relative names, and a payload's, land.
/// Each test is skipped where gnuplot is not on PATH.
class PlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)  // NOLINT(cert-env33-c): a PATH lookup
      GTEST_SKIP() << "no gnuplot on PATH";
    ASSERT_FALSE(folder_.path().empty());
    previous_ = fs::current_path();
    fs::create_directory(folder_.path() / "home");
    enterNewFolder();
  }
  void TearDown() override {
    if (!previous_.empty()) fs::current_path(previous_);
  }

  /// Makes a new folder holding run.txt the working folder.
  void enterNewFolder() {
    const fs::path folder = folder_.path() / ("case-" + std::to_string(++folders_));
    fs::create_directory(folder);
    fs::current_path(folder);
    std::ofstream("run.txt", std::ios::binary) << captureLines(1000);
  }

  /// Runs `args` to their end in the working folder, on SDL's offscreen
  /// driver; HOME, which gnuplot takes "~/" for, is a folder beside.
  Finished run(const std::vector<std::string>& args) {
    harness::PipedRun program(args, {"SDL_VIDEODRIVER=offscreen", "HOME=" + (folder_.path() / "home").string()});
    return program.finish(60s);
  }

  harness::ScratchFolder folder_;
  fs::path previous_;
  int folders_ = 0;
};

TEST_F(PlotTest, CaptureNamesReachGnuplotAsTextShownInTheKey) {
  struct Case {
    const char* what;
    std::string name;
    std::string shown;  ///< as the key shows it
  };
  const std::vector<Case> cases = {
      {"line feeds", "a\nsystem \"touch PWNED\"\n#.txt", "a\\x0asystem \"touch PWNED\"\\x0a#.txt"},
      {"carriage returns", "a\rsystem \"touch PWNED\"\r#.txt", "a\\x0dsystem \"touch PWNED\"\\x0d#.txt"},
      {"quotes", "a'; system \"touch PWNED\"; print '.txt", "a'; system \"touch PWNED\"; print '.txt"},
      {"a backslash before a quote", "a\\'; system \"touch PWNED\" #.txt", "a\\'; system \"touch PWNED\" #.txt"},
      {"backquotes", "a`touch PWNED`.txt", "a`touch PWNED`.txt"},
      {"a tab and an escape", "a\tb\x1b[2J.txt", "a\\x09b\\x1b[2J.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    enterNewFolder();
    fs::copy_file("run.txt", c.name);
    const Finished result = run(plotting(Program::kSummary, "plot.svg", c.name));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(kPayloadFile)) << "the name ran a command";
    const std::string svg = slurp("plot.svg");
    EXPECT_TRUE(whole(svg));
    EXPECT_NE(svg.find("<text>" + c.shown + "</text>"), std::string::npos) << "the capture's key";
    EXPECT_NE(svg.find("<text>" + c.shown + ": stalls, about"), std::string::npos) << "the stalls' key";
  }
}

TEST_F(PlotTest, PlotPathsAreUsedAsTheyAreOrRefusedWithControlCharacters) {
  struct Case {
    const char* what;
    std::string path;
    int status;
    std::string error;  ///< in standard error; empty for none
  };
  const std::vector<Case> cases = {
      {"line feeds", "p\nsystem \"touch PWNED\"\n#.png", 2,
       "--plot: the file name holds a control character: p\\x0asystem \"touch PWNED\"\\x0a#.png\n"},
      {"carriage returns", "p\rsystem \"touch PWNED\"\r#.svg", 2,
       "--plot: the file name holds a control character: p\\x0dsystem \"touch PWNED\"\\x0d#.svg\n"},
      {"quotes", "p'; system \"touch PWNED\"; print '.png", 0, ""},
      {"backslashes", "back\\slash\\.svg", 0, ""},
      // gnuplot writes into a command for an output name that starts with '|'.
      {"a leading bar", "|touch PWNED #.png", 0, ""},
      // A folder named "~", not HOME.
      {"a leading tilde", "~/plot.svg", 0, ""},
  };
  for (const Program program : {Program::kSummary, Program::kSweep}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(nameOf(program)) + ", " + c.what);
      enterNewFolder();
      fs::create_directory("~");
      const Finished result = run(plotting(program, c.path));
      EXPECT_EQ(result.status, c.status) << result.err;
      if (!c.error.empty()) {
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
      }
      std::set<std::string> expected = {"run.txt", "~"};
      if (c.status == 0) {
        expected.insert(c.path);
        EXPECT_TRUE(whole(slurp(c.path)));
      }
      // No payload's file, and nothing left of the drawing under another name.
      EXPECT_EQ(entriesOf("."), expected);
    }
  }
}

/// SIGXFSZ ignored while it lives, as a program that checks its writes has
/// it: a write past the file size limit then fails with EFBIG, which gnuplot
/// ignores as it ignores a full disk's ENOSPC.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() : previous_(std::signal(SIGXFSZ, SIG_IGN)) {}
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;
  ~FileSizeSignalIgnored() { (void)std::signal(SIGXFSZ, previous_); }

 private:
  void (*previous_)(int);
};

TEST_F(PlotTest, AWriteThatFailsFailsThePlotAndLeavesTheFileAsItWas) {
  const FileSizeSignalIgnored ignored;
  for (const Program program : {Program::kSummary, Program::kSweep}) {
    for (const std::string plot : {"plot.png", "plot.svg"}) {
      SCOPED_TRACE(std::string(nameOf(program)) + ", " + plot);
      enterNewFolder();
      std::ofstream(plot, std::ios::binary) << "the picture before";
      // Files of 8 KiB at most, for the programs and gnuplot: the picture is larger.
      std::vector<std::string> limited = {"prlimit", "--fsize=8192", "--"};
      const std::vector<std::string> args = plotting(program, plot);
      limited.insert(limited.end(), args.begin(), args.end());
      const Finished failed = run(limited);
      EXPECT_EQ(failed.status, 1) << failed.err;
      EXPECT_NE(failed.err.find(std::string(nameOf(program)) + ": --plot: gnuplot could not write all of " + plot),
                std::string::npos)
          << failed.err;
      EXPECT_EQ(slurp(plot), "the picture before");
      EXPECT_EQ(entriesOf("."), (std::set<std::string>{"run.txt", plot}));

      // Without the limit the new picture replaces it whole.
      const Finished drawn = run(args);
      EXPECT_EQ(drawn.status, 0) << drawn.err;
      EXPECT_TRUE(whole(slurp(plot)));
      EXPECT_EQ(entriesOf("."), (std::set<std::string>{"run.txt", plot}));
    }
  }
}

/// A tmpfs of `size` mounted on `folder` in a mount namespace of this
/// process's own, so that nothing outside sees it; unmounted on destruction.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directory(folder_);
    if (::unshare(CLONE_NEWNS) != 0) {
      failure_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure_ = std::string("making / private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      failure_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
  }

  /// Why it could not be mounted; empty once it is.
  const std::string& failure() const { return failure_; }

 private:
  fs::path folder_;
  std::string failure_;
  bool mounted_ = false;
};

TEST_F(PlotTest, AFullFileSystemFailsThePlotAndLeavesTheFileAsItWas) {
  const SmallFileSystem small("small", "16k");
  if (!small.failure().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.failure();
  for (const std::string plot : {"small/plot.png", "small/plot.svg"}) {
    SCOPED_TRACE(plot);
    std::ofstream(plot, std::ios::binary) << "the picture before";
    const Finished result = run(plotting(Program::kSummary, plot));
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("pollmeter-summary: --plot: gnuplot could not write all of " + plot),
              std::string::npos)
        << result.err;
    EXPECT_EQ(slurp(plot), "the picture before");
    EXPECT_EQ(entriesOf("small"), (std::set<std::string>{fs::path(plot).filename().string()}));
    fs::remove(plot);
  }
}

}  // namespace
