// End-to-end tests of pollmeter-summary: the built program run on capture
// files, observed through its standard output, standard error and exit status.
//
// Environment: POSIX sh; writes its captures under the test's temporary
// directory. The plot case needs gnuplot on PATH and is skipped without it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string output;
  std::string errors;
};

/// `text` with every run of spaces made one, so that rows compare whatever
/// the column widths.
std::string squeezed(const std::string& text) {
  std::string out;
  for (const char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class SummaryProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ = fs::temp_directory_path() / ("pollmeter-summary-" + std::string(test->name()) + "-" +
                                              std::to_string(::getpid()));
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = directory_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  /// Runs the summariser with `arguments` (shell words) in the test's
  /// directory; standard output may go elsewhere than out.txt.
  Outcome run(const std::string& arguments, const std::string& output = "out.txt", const std::string& input = "/dev/null") {
    const std::string command = "cd '" + directory_.string() + "' && '" POLLMETER_SUMMARY_PATH "' " + arguments +
                                " >" + output + " 2>err.txt <" + input;
    // Through the shell on purpose: its redirections are the test's fixture.
    const int status = std::system(command.c_str());  // NOLINT(cert-env33-c)
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(directory_ / "out.txt"),
            slurp(directory_ / "err.txt")};
  }

  fs::path directory_;
};

/// Lines as pollmeter prints them at 1 GHz: drains of 7 to 12 microseconds.
std::string gigahertzLines(int lines, int scale = 1) {
  std::string text;
  char line[96];
  for (int i = 0; i < lines; ++i) {
    int ticks = (7000 + (i * 7919) % 5000) * scale;
    // No exact ties at the third decimal, which this rounding would not print
    // as the probe does.
    if (ticks % 1000 == 500) ++ticks;
    (void)std::snprintf(line, sizeof line, "time: %d.%03dms | sample: %5d | events:%3d\n", 0,
                  (ticks + 500) / 1000 % 1000, ticks, i % 4 == 0 ? 1 : 0);
    text += line;
  }
  return text;
}

/// `lines` lines as pollmeter prints them at 1 GHz, every drain `ticks`.
std::string steadyLines(int lines, int ticks) {
  std::string text;
  char line[96];
  for (int i = 0; i < lines; ++i) {
    (void)std::snprintf(line, sizeof line, "time: %d.%03dms | sample: %5d | events:  0\n", ticks / 1'000'000,
                        (ticks + 500) / 1000 % 1000, ticks);
    text += line;
  }
  return text;
}

TEST_F(SummaryProgramTest, AnExactThresholdIsWithinItEitherWayRoundAndNeverFailsTheGate) {
  // 1600 and 1632 ns in every line of every run: exactly 2 % apart.
  for (const char* side : {"a", "b"}) fs::create_directories(directory_ / side);
  for (int run = 1; run <= 5; ++run) {
    file("a/" + std::to_string(run) + ".txt", steadyLines(40, 1600));
    file("b/" + std::to_string(run) + ".txt", steadyLines(40, 1632));
  }
  const Outcome forward = run("--fail-if-slower --runs a/*.txt --runs b/*.txt");
  EXPECT_EQ(forward.status, 0) << forward.errors;
  EXPECT_NE(squeezed(forward.output).find(" verdict - slower by under 2 %\n"), std::string::npos) << forward.output;
  const Outcome backward = run("--fail-if-slower --runs b/*.txt --runs a/*.txt");
  EXPECT_EQ(backward.status, 0) << backward.errors;
  EXPECT_NE(squeezed(backward.output).find(" verdict - faster by under 2 %\n"), std::string::npos)
      << backward.output;
}

TEST_F(SummaryProgramTest, ARunWhosePFiftyIsZeroIsCountedAndSaidToBeLeftOut) {
  for (const char* side : {"a", "b"}) fs::create_directories(directory_ / side);
  for (int run = 1; run <= 5; ++run) {
    file("a/" + std::to_string(run) + ".txt", steadyLines(40, 1'600'000 + run * 1000));
    file("b/" + std::to_string(run) + ".txt", steadyLines(40, run == 1 ? 0 : 1'900'000 + run * 1000));
  }
  const Outcome outcome = run("--runs a/*.txt --runs b/*.txt");
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  EXPECT_NE(squeezed(outcome.output).find(" units - runs (5 and 5)\n"), std::string::npos) << outcome.output;
  EXPECT_NE(outcome.output.find("1 of its 5 runs left out of the p50 ratio: their p50 is 0"),
            std::string::npos)
      << outcome.output;
  const Outcome json = run("--json --runs a/*.txt --runs b/*.txt");
  EXPECT_NE(json.output.find("\"other_units_left_out\": 1"), std::string::npos) << json.output;
}

/// A run of the program and what it is to give.
struct ExpectedRun {
  const char* arguments;
  int status;
  const char* inErrors;  ///< expected on standard error; "" for nothing at all
  const char* inOutput;  ///< expected on standard output, squeezed; "" for nothing at all
};

/// Checks `result` against `expected`.
void expectRun(const Outcome& result, const ExpectedRun& expected) {
  EXPECT_EQ(result.status, expected.status) << expected.arguments << "\n" << result.errors;
  if (*expected.inErrors == '\0') {
    EXPECT_EQ(result.errors, "") << expected.arguments;
  } else {
    EXPECT_NE(result.errors.find(expected.inErrors), std::string::npos) << expected.arguments << "\n"
                                                                        << result.errors;
  }
  if (*expected.inOutput == '\0') {
    EXPECT_EQ(result.output, "") << expected.arguments;
  } else {
    EXPECT_NE(squeezed(result.output).find(expected.inOutput), std::string::npos) << expected.arguments << "\n"
                                                                                  << result.output;
  }
}

TEST_F(SummaryProgramTest, SumsUpACaptureAndInfersItsFrequency) {
  file("run.txt", gigahertzLines(400));
  const Outcome result = run("run.txt");
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.errors, "");
  EXPECT_NE(result.output.find("1000000000 (inferred)"), std::string::npos) << result.output;
  EXPECT_NE(squeezed(result.output).find("\nlines 400\n"), std::string::npos) << result.output;
}

TEST_F(SummaryProgramTest, ExitsWithTheStatusOfWhatWentWrong) {
  file("run.txt", gigahertzLines(50));
  file("junk.txt", gigahertzLines(3) + "INFO: hello\n" + gigahertzLines(2));
  // The programs' own texts, as a capture made with 2>&1 holds them.
  const std::string heapSummary =
      "Heap use at exit:\n  allocated    1383 blocks     111066 bytes\n"
      "  freed        1383 blocks     111066 bytes\n  unfreed         0 blocks          0 bytes\n";
  file("stderr.txt", gigahertzLines(3) + heapSummary);
  file("failed.txt", gigahertzLines(3) + "Runtime error 215 at $000055d0c0ffee00\n"
                     "  at probe/report_line.cc:133 in void writeReportLine()\n"
                     "  called from $000055d0c0ffee10 runProbe() at probe/probe_loop.h:21\n\n" + heapSummary);
  file("short.txt", "a\n");
  file("odd.txt", "time: 0.013ms | sample: 12834 | events:  0\ntime: 0.013ms | sample: 25668 | events:  0\n");
  file("slower.txt", gigahertzLines(400, 2));
  file("base.txt", gigahertzLines(400));
  // Fleets: six machines, the same six twice as slow, and five of them.
  for (const char* fleet : {"sdl-a", "sdl-b", "sdl-c"}) fs::create_directories(directory_ / fleet);
  for (int machine = 1; machine <= 6; ++machine) {
    const std::string name = "m" + std::to_string(machine) + ".txt";
    file("sdl-a/" + name, gigahertzLines(40 + machine));
    file("sdl-b/" + name, gigahertzLines(40 + machine, 2));
    if (machine < 6) file("sdl-c/" + name, gigahertzLines(40 + machine));
  }
  // Past the largest summary that is read at all, however it goes on.
  file("huge.json", "{" + std::string(std::size_t{65} << 20, ' '));
  const ExpectedRun cases[] = {
      {"junk.txt", 2, "junk.txt:4: not a report line: INFO: hello\n", ""},
      {"short.txt", 2, "short.txt:1: not a report line: a\n", ""},  // too short to tell its encoding
      {"--skip-invalid junk.txt", 0, "", "skipped 1\n"},
      {"stderr.txt", 0, "", "skipped 0\nstderr lines left out 4 heap summary\n"},
      {"failed.txt", 0,
       "failed.txt:4: note: the run ended with a run-time error report, left out: Runtime error 215 at $000055d0c0ffee00\n",
       "stderr lines left out 4 heap summary, 3 error report\n"},
      {"--merge failed.txt stderr.txt", 0, "failed.txt:4: note:", "stderr lines left out 8 heap summary, 3 error report\n"},
      {"odd.txt", 2, "odd.txt: no counter frequency fits every line's milliseconds; give the frequency with --frequency", ""},
      {"--frequency 1000000000 odd.txt", 0, "", "1000000000 (given)"},
      {"missing.txt", 2, "missing.txt: No such file or directory", ""},
      {"--worst", 2, "--worst", ""},
      {"base.txt slower.txt", 0, "", "slower"},
      {"--fail-if-slower base.txt slower.txt", 3, "", "slower"},
      {"--fail-if-slower slower.txt base.txt", 0, "", "faster"},
      {"--merge base.txt slower.txt", 0, "", "capture merged\nlines 800\n"},
      {"--merge --baseline base.txt slower.txt --fail-if-slower", 3, "", "capture base.txt merged\n"},
      {"--baseline base.txt slower.txt", 2, "--baseline requires --merge", ""},
      {"--merge base.txt missing.txt", 2, "missing.txt: No such file or directory", ""},
      {"--merge base.txt huge.json", 2, "huge.json: larger than any summary that pollmeter-summary --json writes (64 MiB)", ""},
      {"--openmetrics --label lab=ci base.txt", 0, "", "pollmeter_lines_total{capture=\"base.txt\",lab=\"ci\"} 400\n"},
      {"--label lab=ci base.txt", 2, "--label: labels only an exposition", ""},
      {"--openmetrics --label 1x=y base.txt", 2, "\"1x\" is not a label name", ""},
      {"--openmetrics --label capture=y base.txt", 2, "\"capture\" is a label that the exposition sets itself", ""},
      {"--openmetrics --json base.txt", 2, "excludes", ""},
      {"--json --csv base.txt", 2, "--json excludes --csv\n", ""},
      {"--prometheus-text --openmetrics base.txt", 2, "--openmetrics excludes --prometheus-text\n", ""},
      {"--csv --bmf base.txt", 2, "--csv excludes --bmf\n", ""},
      {"--merge --runs base.txt slower.txt", 2, "--merge excludes --runs\n", ""},
      {"--merge --machines base.txt slower.txt", 2, "--merge excludes --machines\n", ""},
      {"--serve 9100 base.txt", 2, "--serve requires --live", ""},
      {"--live --serve localhost:9100 base.txt", 2, "\"localhost\" is not a numeric IP address", ""},
      {"--live --serve 127.0.0.1:99999 base.txt", 2, "not PORT, ADDRESS:PORT or [IPV6]:PORT", ""},
      {"--live --serve 0.0.0.0:0 base.txt", 0,
       "pollmeter-summary: warning: --serve 0.0.0.0 listens beyond loopback: any host that can reach it can read "
       "the metrics\npollmeter-summary: serving http://0.0.0.0:",
       "lines 400\n"},
      {"--machines sdl-a/*.txt --machines sdl-b/*.txt --paired --fail-if-slower", 3, "",
       "units - pairs (6 and 6)\n p50 ratio [96.88 %] - 2 [2, 2]\n"},
      {"--machines sdl-a/*.txt --machines sdl-b/*.txt --paired", 0, "", "each machine's p50 ratio: m1 2, m2 2,"},
      {"--machines sdl-a/*.txt --machines sdl-b/*.txt", 0, "", "units - machines (6 and 6)\n"},
      {"--machines sdl-a/*.txt --machines sdl-c/*.txt --paired", 2,
       "--paired: sdl-c/ (5 machines) and sdl-a/ (6 machines) do not hold the same machines (by file name); "
       "unmatched: m6",
       ""},
      {"--paired base.txt", 2, "--paired requires --machines", ""},
      // A capture without lines is compared with nothing: it must not pass a gate.
      {"--fail-if-slower /dev/null slower.txt", 2,
       "/dev/null: no report line found (it is empty): a capture without report lines cannot be compared", ""},
      {"--frequency 0 base.txt", 2, "--frequency: the counter frequency is at least 1 Hz, not 0\n", ""},
      {"--frequency 0x10 base.txt", 2, "--frequency: not a number of Hz in decimal: 0x10", ""},
      {"--frequency 1.5 base.txt", 2, "--frequency: not a whole number of Hz: 1.5", ""},
      {"--frequency 1e19 base.txt", 2, "--frequency: larger than any counter frequency", ""},
      {"--frequency 1e9 base.txt", 0, "", "1000000000 (given)"},
      // Parsed as a whole number of Hz, and then held against the lines.
      {"--frequency 2.5e6 base.txt", 2, "base.txt: --frequency 2500000 contradicts", ""},
  };
  for (const ExpectedRun& c : cases) expectRun(run(c.arguments), c);
}

TEST_F(SummaryProgramTest, WhatANewcomerGetsWrongIsRefusedOrNamedSoThatTheyCanTell) {
  file("run.txt", gigahertzLines(400));
  // Past the size read in parts, whose parts' frequencies are joined.
  file("long.txt", gigahertzLines(200'000));
  file("idle.txt", "time: 0.000ms | sample:     0 | events:  0\ntime: 0.000ms | sample:     0 | events:  2\n");
  // What `tools/run > run.txt 2>&1` holds: the build's and tools/run's own
  // lines first, and SDL's own (here of its Wayland driver without
  // XDG_RUNTIME_DIR).
  file("mixed.txt", "[100%] Built target pollmeter\nrun: libSDL2-2.0.so.0 is /lib/libSDL2-2.0.so.0\n" +
                        gigahertzLines(4) + "error: XDG_RUNTIME_DIR is invalid or not set in the environment.\n" +
                        gigahertzLines(40));
  // A sweep's --save folder: VARIANT-ROUND.txt.
  fs::create_directories(directory_ / "a");
  fs::create_directories(directory_ / "before");
  fs::create_directories(directory_ / "after");
  for (int round = 1; round <= 4; ++round) {
    const std::string name = "-" + std::to_string(round) + ".txt";
    file("a/base" + name, gigahertzLines(40));
    file("a/other" + name, gigahertzLines(40, 2));
    file("before/run" + name, gigahertzLines(40));
    file("after/run" + name, gigahertzLines(40, 2));
    file("sdl2" + name, gigahertzLines(40));
  }
  const ExpectedRun cases[] = {
      // A frequency that the lines' own milliseconds contradict: every drain would be 100 times off.
      {"--frequency 10000000 run.txt", 2,
       "pollmeter-summary: run.txt: --frequency 10000000 contradicts the lines' own milliseconds, which imply "
       "1000000000 Hz (any of ",
       ""},
      {"--frequency 10000000 long.txt", 2, "long.txt: --frequency 10000000 contradicts", ""},
      {"--frequency 1000000000 long.txt", 0, "", "1000000000 (given)"},
      // Lines that say nothing of the frequency contradict none.
      {"--frequency 10000000 idle.txt", 0, "", "10000000 (given)"},
      {"mixed.txt", 2,
       "mixed.txt:1: not a report line: [100%] Built target pollmeter\n"
       "pollmeter-summary: --skip-invalid leaves such lines out",
       ""},
      {"--skip-invalid mixed.txt", 0, "", "skipped 3\n"},
      {"--runs a/base-*.txt --runs a/other-*.txt", 0, "", "capture a/base (4 runs) a/other (4 runs)\n"},
      {"--runs before/*.txt --runs after/*.txt", 0, "", "capture before/ (4 runs) after/ (4 runs)\n"},
      {"--runs sdl2-*.txt --runs a/other-*.txt", 0, "", "capture sdl2 (4 runs) a/other (4 runs)\n"},
      // Nothing tells these two apart but their order.
      {"--runs a/base-1.txt a/base-2.txt --runs a/base-3.txt a/base-4.txt", 0, "",
       "capture runs 1 (2 runs) runs 2 (2 runs)\n"},
  };
  for (const ExpectedRun& c : cases) expectRun(run(c.arguments), c);
}

TEST_F(SummaryProgramTest, ACaptureWithoutAReportLineFailsEveryComparisonAndGate) {
  file("good.txt", gigahertzLines(40));
  std::string binary;
  for (unsigned i = 0; i < 200'000; ++i) binary += static_cast<char>((i * 2654435761U >> 13) % 255 + 1);
  std::erase(binary, '\n');
  file("binary.bin", binary);
  file("zeros.bin", std::string(4096, '\0'));
  file("line.txt", std::string(300'000, 'x'));
  file("brackets.txt", std::string(100'000, '['));
  std::string carriageReturns = gigahertzLines(40);
  std::replace(carriageReturns.begin(), carriageReturns.end(), '\n', '\r');
  file("cr.txt", carriageReturns);
  file("blank.txt", "\n\r\n\n");
  file("cut.txt", "\n\ntime: 0.0");
  file("stderr.txt", "Heap use at exit:\n");
  file("junk.txt", "INFO: hello\n");
  ASSERT_EQ(run("--json blank.txt", "empty.json").status, 0);
  const struct {
    const char* name;
    const char* why;  ///< what the capture may be, as the message says
    const char* options = "";
  } captures[] = {
      {"binary.bin", "(it holds control bytes: binary data, not text)"},
      {"line.txt", "(it holds no line end at all)"},
      {"zeros.bin", "(it holds NUL bytes: binary data, or UTF-16 without a byte-order mark)"},
      {"brackets.txt", "(it starts as a JSON array; a summary written by --json is an object)"},
      {"cr.txt", "(its lines end in CR alone, which is no line end here: convert them to LF or CR LF)"},
      {"blank.txt", "(it holds only blank lines)"},
      {"cut.txt", "(its one non-blank line has no line end: a capture cut short)"},
      {"stderr.txt", "(it holds only the programs' own texts on standard error, left out)"},
      {"junk.txt", "(none of its non-blank lines is a report line: 1 skipped (--skip-invalid))", "--skip-invalid "},
  };
  for (const auto& c : captures) {
    const std::string capture = c.name;
    const std::string message = "pollmeter-summary: " + capture + ": no report line found " + c.why +
                                ": a capture without report lines cannot be compared\n";
    // As the other side, the baseline, a run of a side, a machine of a fleet,
    // a capture merged, and alone before a gate.
    for (const std::string& arguments :
         {"--fail-if-slower good.txt " + capture, "--fail-if-slower " + capture + " good.txt",
          "--runs good.txt --runs good.txt " + capture, "--machines good.txt --machines " + capture,
          "--merge --baseline good.txt good.txt " + capture, "--fail-if-slower " + capture}) {
      const Outcome result = run(c.options + arguments);
      EXPECT_EQ(result.status, 2) << arguments;
      EXPECT_EQ(result.errors, message) << arguments;
      EXPECT_EQ(result.output, "") << arguments;
    }
    // Alone, it is summed up as it is, with a note.
    const Outcome alone = run(c.options + capture);
    EXPECT_EQ(alone.status, 0) << capture;
    EXPECT_EQ(alone.errors, capture + ": note: no report line found " + c.why + "\n") << capture;
    EXPECT_NE(squeezed(alone.output).find("\nlines 0\n"), std::string::npos) << capture << "\n" << alone.output;
  }
  const Outcome saved = run("--fail-if-slower good.txt empty.json");
  EXPECT_EQ(saved.status, 2);
  EXPECT_EQ(saved.errors,
            "pollmeter-summary: empty.json:blank.txt: a summary of a capture without report lines, which cannot be "
            "compared\n");
  EXPECT_EQ(run("empty.json").status, 0);
}

TEST_F(SummaryProgramTest, NamesFromOutsideReachTheTerminalEscapedAndTheMachineFormatsAsTheyAre) {
  // The shell's glob hands the program the names as they are.
  file("\x1b[31mred\nrun.txt", gigahertzLines(400));
  file("\x1b[31mbad\n.txt", gigahertzLines(3) + "INFO: \x1b[2J\n");
  file("base.txt", gigahertzLines(400));
  const char* const shown = "\\x1b[31mred\\x0arun.txt";
  const ExpectedRun cases[] = {
      {"base.txt *red*", 0, "", shown},
      {"--histogram *red*", 0, "", "drain histogram of \\x1b[31mred\\x0arun.txt (ms, log scale)"},
      {"--markdown base.txt *red*", 0, "", shown},
      {"--runs *red* --runs base.txt", 0, "", "0.01199 \\x1b[31mred\\x0arun.txt:174, 0 ev"},
      {"*bad*", 2, "\\x1b[31mbad\\x0a.txt:4: not a report line: INFO: \\x1b[2J\n", ""},
      {"--merge base.txt *bad*", 2, "\\x1b[31mbad\\x0a.txt:4: not a report line", ""},
      {"--machines *red* --machines base.txt --paired", 2, "unmatched: \\x1b[31mred\\x0arun, base\n", ""},
  };
  for (const ExpectedRun& c : cases) {
    const Outcome result = run(c.arguments);
    EXPECT_EQ(result.errors.find('\x1b'), std::string::npos) << c.arguments << "\n" << result.errors;
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << c.arguments << "\n" << result.output;
    expectRun(result, c);
  }
  EXPECT_NE(run("--csv base.txt *red*").output.find("\n\"\x1b[31mred\nrun.txt\","), std::string::npos);
  EXPECT_NE(run("--json base.txt *red*").output.find("\"name\": \"\\u001b[31mred\\nrun.txt\""), std::string::npos);
}

TEST_F(SummaryProgramTest, AMistypedOptionIsNamedWithTheNearestOne) {
  file("base.txt", gigahertzLines(40));
  const struct {
    const char* arguments;
    const char* inErrors;
  } cases[] = {
      {"--histogramm base.txt", "--histogramm: did you mean --histogram?\n"},
      {"--jsno base.txt", "--jsno: did you mean --json?\n"},
      {"--treshold=5 base.txt", "--treshold: did you mean --threshold?\n"},
      {"--frobnicate base.txt", "The following argument was not expected: --frobnicate\nRun with --help"},
  };
  for (const auto& c : cases) {
    const Outcome result = run(c.arguments);
    EXPECT_EQ(result.status, 2) << c.arguments;
    EXPECT_NE(result.errors.find(c.inErrors), std::string::npos) << c.arguments << "\n" << result.errors;
  }
}

TEST_F(SummaryProgramTest, SaysSoWhenStandardOutputCannotBeWritten) {
  file("run.txt", gigahertzLines(50));
  const Outcome result = run("run.txt", "/dev/full");
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.errors.find("cannot write standard output: No space left on device"), std::string::npos)
      << result.errors;
}

TEST_F(SummaryProgramTest, ReadsAUtf16CaptureWithCrLfAndATruncatedLastLine) {
  std::string utf16 = "\xFF\xFE";
  std::string lines = gigahertzLines(20);
  std::string crlf;
  for (const char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const char c : crlf + "time: 0.0") utf16 += {c, '\0'};
  file("powershell.txt", utf16);
  const Outcome result = run("--csv powershell.txt");
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_NE(result.output.find("\npowershell.txt,20,0,true,1000000000,true,"), std::string::npos) << result.output;
}

TEST_F(SummaryProgramTest, ASavedJsonSummaryServesAsTheBaseline) {
  file("base.txt", gigahertzLines(400));
  file("slower.txt", gigahertzLines(400, 2));
  ASSERT_EQ(run("--json base.txt", "base.json").status, 0);
  const Outcome direct = run("base.txt slower.txt");
  const Outcome saved = run("base.json slower.txt");
  EXPECT_EQ(saved.status, 0) << saved.errors;
  EXPECT_NE(saved.output.find("base.json:base.txt"), std::string::npos) << saved.output;
  // The same figures and comparison; only the baseline's name differs.
  const std::string from = squeezed(direct.output).substr(squeezed(direct.output).find("\nlines"));
  std::string fromSaved = squeezed(saved.output).substr(squeezed(saved.output).find("\nlines"));
  const std::size_t name = fromSaved.find("base.json:base.txt");
  ASSERT_NE(name, std::string::npos);
  fromSaved.replace(name, std::string("base.json:").size(), "");
  EXPECT_EQ(fromSaved, from);
}

/// An origin record as tools/run writes one, of `program` (paced after
/// every pass by `waitMs`, 0 for none) on SDL `version`.
std::string originRecord(const std::string& program, int waitMs, const std::string& version) {
  return "{\"schema\": 1, \"written_by\": \"tools/run\", \"program\": {\"name\": \"" + program +
         "\", \"paced\": " + (waitMs > 0 ? "true" : "false") +
         ", \"wait_ms\": " + (waitMs > 0 ? std::to_string(waitMs) : "null") +
         "}, \"sdl\": {\"api\": \"sdl2\", \"version\": \"" + version +
         "\"}, \"video_driver\": \"x11\", \"hints\": {}, \"machine\": {\"host\": \"lab\"}}\n";
}

TEST_F(SummaryProgramTest, AComparisonOfUnlikeCapturesIsWarnedOfWithTheSameFiguresAndStatus) {
  // A free-running capture against a paced one, whose drains are several
  // times longer: slower, for no change.
  file("a.txt", gigahertzLines(400));
  file("p500.txt", gigahertzLines(400, 6));
  for (const char* side : {"before", "after"}) {
    fs::create_directories(directory_ / side);
    for (int number = 1; number <= 4; ++number) {
      const std::string name = std::string(side) + "/run-" + std::to_string(number) + ".txt";
      file(name, gigahertzLines(100 + number));
      file(name + ".origin.json", originRecord("pollmeter", 0, side == std::string("before") ? "2.26.5" : "3.4.14"));
    }
  }
  const Outcome bare = run("--fail-if-slower a.txt p500.txt");
  const Outcome bareJson = run("--json --fail-if-slower a.txt p500.txt");
  EXPECT_EQ(bare.errors, "");
  file("a.txt.origin.json", originRecord("pollmeter", 0, "2.26.5"));
  file("p500.txt.origin.json", originRecord("pollmeter-500", 500, "2.26.5"));
  const std::string pacedWarning =
      "pollmeter-summary: warning: p500.txt (pollmeter-500, paced) is compared with a.txt (pollmeter, "
      "free-running): a paced program's drain";
  const ExpectedRun runs[] = {
      {"--fail-if-slower a.txt p500.txt", 3, pacedWarning.c_str(), "verdict - slower"},
      {"--json --fail-if-slower a.txt p500.txt", 3, pacedWarning.c_str(), "\"verdict\": \"slower\""},
      // Alike but for their SDLs, under one name: not the change it seems.
      {"--runs before/run-*.txt --runs after/run-*.txt", 0,
       "pollmeter-summary: warning: after/ (4 runs) is compared with before/ (4 runs), whose name suggests the "
       "same set-up, but after/ (4 runs) ran on SDL 3.4.14 (sdl2), video driver x11 and before/ (4 runs) on SDL "
       "2.26.5 (sdl2), video driver x11\n",
       "units - runs (4 and 4)"},
      // A record given as a capture, as DIR/* gives it, is named for what it is.
      {"a.txt a.txt.origin.json", 2,
       "pollmeter-summary: a.txt.origin.json: an origin record, which lies beside a capture, not a capture (give "
       "the captures alone, as DIR/*.txt)\n",
       ""},
      // A capture compared with itself, or one without a record: nothing to say.
      {"a.txt a.txt", 0, "", "lines 400 400"},
      {"a.txt before/run-1.txt", 0, "", "lines 400 101"},
  };
  for (const ExpectedRun& expected : runs) expectRun(run(expected.arguments), expected);
  // The warning changes nothing else.
  EXPECT_EQ(run("--fail-if-slower a.txt p500.txt").output, bare.output);
  EXPECT_EQ(run("--json --fail-if-slower a.txt p500.txt").output, bareJson.output);

  // A record that cannot be read is none; a malformed one is named.
  file("p500.txt.origin.json", "{\"schema\": 1, ");
  const Outcome malformed = run("--fail-if-slower a.txt p500.txt");
  EXPECT_EQ(malformed.status, 3);
  EXPECT_EQ(malformed.output, bare.output);
  EXPECT_EQ(malformed.errors,
            "pollmeter-summary: warning: p500.txt.origin.json: ignored, not a capture's origin record (not a JSON "
            "object)\n");
  fs::remove(directory_ / "p500.txt.origin.json");
  fs::create_directory(directory_ / "p500.txt.origin.json");
  const Outcome unreadable = run("--fail-if-slower a.txt p500.txt");
  EXPECT_EQ(unreadable.status, 3);
  EXPECT_EQ(unreadable.errors, "");
}

TEST_F(SummaryProgramTest, TeeCopiesTheInputAndWritesTheSummaryToStandardError) {
  const std::string lines = gigahertzLines(30);
  file("run.txt", lines);
  const Outcome result = run("--tee -", "out.txt", "run.txt");
  EXPECT_EQ(result.status, 0) << result.errors;
  EXPECT_EQ(result.output, lines);
  EXPECT_NE(result.errors.find("1000000000 (inferred)"), std::string::npos) << result.errors;
}

TEST_F(SummaryProgramTest, PlotsIntoAPngOrSvgWithGnuplot) {
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0)  // NOLINT(cert-env33-c): a PATH lookup
    GTEST_SKIP() << "no gnuplot on PATH";
  // An underscore in the name, which gnuplot's enhanced text would take for
  // a subscript: the key must show the name as it is.
  file("run_a.txt", gigahertzLines(3000));
  EXPECT_EQ(run("--plot run.png run_a.txt").status, 0);
  EXPECT_TRUE(slurp(directory_ / "run.png").starts_with("\x89PNG\r\n"));
  EXPECT_EQ(run("--plot run.svg run_a.txt").status, 0);
  const std::string svg = slurp(directory_ / "run.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find(">run_a"), std::string::npos) << "the key's name was not drawn as it is";
  // A pool's runs, each after the first marked where it starts; a single
  // capture has none to mark.
  EXPECT_EQ(svg.find("start at the dashed line"), std::string::npos);
  for (int round = 1; round <= 3; ++round) file("pool-" + std::to_string(round) + ".txt", gigahertzLines(50 * round));
  EXPECT_EQ(run("--plot pool.svg --runs pool-*.txt").status, 0);
  EXPECT_NE(slurp(directory_ / "pool.svg").find(">pool (3 runs): runs 2 to 3 start at the dashed lines<"),
            std::string::npos);
  const Outcome wrong = run("--plot run.gif run_a.txt");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.errors.find("must end in .png or .svg"), std::string::npos) << wrong.errors;
}

}  // namespace
