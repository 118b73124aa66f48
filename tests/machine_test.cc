// The machine's record read from a fixture root folder (its /proc and /sys
// as files written by each test), its header, JSON and warnings; and the
// parsers of --pin's CPU list and --priority.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "formats/json_write.h"
#include "formats/texts.h"
#include "sweep/machine.h"
#include "sweep/placement.h"

namespace {

namespace fs = std::filesystem;

// Windows has no /proc or /sys to read: its side is the end-to-end test's.
#ifndef _WIN32

/// A root folder of the test's own, removed with what it holds.
class FixtureRoot : public ::testing::Test {
 protected:
  // Two random numbers go into the name so that test processes running at the same time do not
  // share a folder.
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("machine-test-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(root_);
  }
  // GoogleTest calls this after a failed ASSERT too, so the folder does not outlive a failing
  // test.
  void TearDown() override { fs::remove_all(root_); }

  /// Writes `text` to `path` (absolute) under the root.
  void write(const fs::path& path, const std::string& text) {
    // relative_path() drops the leading slash. Joining an absolute path with / would discard root_
    // and write to the real /proc or /sys.
    const fs::path file = root_ / path.relative_path();
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the code under test reads it. An existing file is replaced.
    std::ofstream(file) << text;
  }

  // Handed to the functions under test, which look for /proc and /sys below it.
  fs::path root_;
};

/// A maps line of `path`; its address and offset are not read.
std::string mapping(const std::string& path, const char* permissions = "r-xp") {
  return "7f0000000000-7f0000100000 " + std::string(permissions) + " 00000000 08:01 1234    " + path + "\n";
}

TEST_F(FixtureRoot, TheSdlsTheProbeLoadedAreReadFromItsMap) {
  const std::string sdl2 = "/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5";
  const std::string compat = "/opt/sdl2-compat/lib/libSDL2-2.0.so.0.3200.10";
  const std::string sdl3 = "/opt/sdl3/lib/libSDL3.so.0.4.14";
  const struct {
    const char* name;
    std::string maps;
    // One entry for each library, however many parts of it are mapped, in the order of the map.
    // Its path comes without the " (deleted)" that the kernel adds for a file no longer on disk.
    std::vector<LoadedLibrary> expected;
  } cases[] = {
      {"SDL 2 only, mapped in several parts, beside its add-on libraries",
       mapping("/usr/bin/pollmeter") + mapping(sdl2, "r--p") + mapping(sdl2) + mapping(sdl2, "rw-p") +
           mapping("/usr/lib/x86_64-linux-gnu/libSDL2_ttf-2.0.so.0.2000.1") + "7ffd0000-7ffd1000 rw-p 0 00:00 0  [stack]\n",
       {{sdl2, "2.26.5"}}},
      {"sdl2-compat, which loads SDL 3, and a library replaced on disk since",
       mapping(compat) + mapping("/lib/x86_64-linux-gnu/libc.so.6") + mapping(sdl3 + " (deleted)"),
       {{compat, "2.32.10"}, {sdl3, "3.4.14"}}},
      {"no SDL at all", mapping("/usr/bin/sweep_fake_probe") + mapping("/lib/x86_64-linux-gnu/libc.so.6"), {}},
  };
  long pid = 100;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case gets a process folder of its own, from 101 on, so none reads the map of another.
    write("/proc/" + std::to_string(++pid) + "/maps", test.maps);
    EXPECT_EQ(loadedSdl(pid, root_), test.expected);
  }
  EXPECT_TRUE(loadedSdl(999, root_).empty()) << "a process that has gone";
}

TEST_F(FixtureRoot, ALinkMappedByItsNameIsResolvedToItsFile) {
  write("/opt/sdl/lib/libSDL2-2.0.so.0.3000.0", "");
  // The target is relative, so it resolves beside the link, inside the fixture; an absolute one
  // would lead out of it.
  fs::create_symlink("libSDL2-2.0.so.0.3000.0", root_ / "opt/sdl/lib/libSDL2-2.0.so.0");
  write("/proc/7/maps", mapping("/opt/sdl/lib/libSDL2-2.0.so.0"));
  // The path is given as the process sees it, without the fixture's root. The version can come
  // only from the resolved file, since the link's own name ends at .so.0.
  const std::vector<LoadedLibrary> expected{{"/opt/sdl/lib/libSDL2-2.0.so.0.3000.0", "2.30.0"}};
  EXPECT_EQ(loadedSdl(7, root_), expected);
}

// For SDL 2 the number after .so.0 is the minor version times 100: 2600.5 gives 26 and 5, so
// 2.26.5. A number below 100, as in 0.14.0, is the patch level of 2.0, so 2.0.14. SDL 3 writes
// minor and patch plainly: 0.4.14 is 3.4.14. A name without these numbers, with something after
// them, or of an add-on library gives an empty version.
TEST(SdlVersionTest, TheVersionIsReadFromTheLibrarysFileName) {
  const struct {
    const char* name;
    const char* version;
  } cases[] = {
      {"libSDL2-2.0.so.0.2600.5", "2.26.5"},   {"libSDL2-2.0.so.0.3200.10", "2.32.10"},
      {"libSDL2-2.0.so.0.2400.0", "2.24.0"},   {"libSDL2-2.0.so.0.14.0", "2.0.14"},
      {"libSDL3.so.0.4.14", "3.4.14"},         {"libSDL3.so.0.2.0", "3.2.0"},
      {"libSDL2-2.0.so.0", ""},                {"libSDL3.so.0", ""},
      {"libSDL2-2.0.so.0.2600.5.debug", ""},   {"libSDL2_ttf-2.0.so.0.2000.1", ""},
  };
  for (const auto& test : cases) EXPECT_EQ(sdlVersionOf(test.name), test.version) << test.name;
}

TEST_F(FixtureRoot, TheCpuTheLoadAndTheGovernorAreReadWhereTheSystemShowsThem) {
  // Nothing shown: a root with no /proc or /sys.
  EXPECT_EQ(cpuModel(root_), "");
  EXPECT_FALSE(loadAverage(root_));
  EXPECT_FALSE(frequencyGovernor(root_));

  write("/proc/cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7B13\n\n"
                         "processor\t: 1\nmodel name\t: AMD EPYC 7B13\n");
  // The first of the three averages, 0.73, is the one expected back.
  write("/proc/loadavg", "0.73 0.52 0.41 2/155 10306\n");
  // A VM's CPUs have no cpufreq folder; nor do the folders beside them.
  write("/sys/devices/system/cpu/cpu0/online", "1\n");
  // This governor lies outside the cpu0 folder and must not be picked up; none is reported until a
  // CPU has its own cpufreq folder.
  write("/sys/devices/system/cpu/cpufreq/policy0/scaling_governor", "powersave\n");
  EXPECT_EQ(cpuModel(root_), "AMD EPYC 7B13");
  EXPECT_EQ(loadAverage(root_), 0.73);
  EXPECT_FALSE(frequencyGovernor(root_));

  write("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor", "performance\n");
  write("/sys/devices/system/cpu/cpu11/cpufreq/scaling_governor", "performance\n");
  // Two CPUs with the same governor name it once.
  EXPECT_EQ(frequencyGovernor(root_), "performance");
  write("/sys/devices/system/cpu/cpu1/cpufreq/scaling_governor", "schedutil\n");
  // Governors that differ are joined with a slash, each named once, though cpu0 and cpu11 share
  // one.
  EXPECT_EQ(frequencyGovernor(root_), "performance/schedutil");
}

TEST_F(FixtureRoot, TheMachineIsCollectedWithTheProbesDisplayAndDriver) {
  write("/proc/cpuinfo", "model name\t: Test CPU\n");
  // XDISPLAY comes last and ends in the name DISPLAY, so an entry has to be matched by its whole
  // name for ":99" to come out.
  const MachineRecord machine =
      collectMachine("1.2.3", {"PATH=/bin", "DISPLAY=:99", "SDL_VIDEODRIVER=x11", "XDISPLAY=:5"}, root_);
  EXPECT_EQ(machine.pollmeterVersion, "1.2.3");
  EXPECT_EQ(machine.cpuModel, "Test CPU");
  // The fixture sets neither the number of cores nor the system's name, so these two are checked
  // only loosely.
  EXPECT_GT(machine.cores, 0u);
  EXPECT_TRUE(machine.system.starts_with("Linux ")) << machine.system;
  EXPECT_EQ(machine.display, ":99");
  EXPECT_EQ(machine.videoDriver, "x11");
  // WAYLAND_DISPLAY is not in the environment passed in, so it stays unset whatever this test's
  // own environment holds.
  EXPECT_FALSE(machine.waylandDisplay);
  EXPECT_FALSE(machine.governor);
}

#endif  // _WIN32

/// A machine of `cores` cores whose runs started at `loads`.
MachineRecord machineOf(unsigned cores, std::vector<std::optional<double>> loads,
                        std::optional<std::string> governor = std::nullopt) {
  MachineRecord machine;
  machine.pollmeterVersion = "1.0.0";
  machine.cpuModel = "AMD EPYC";
  machine.cores = cores;
  machine.system = "Linux 6.1.0-18-amd64";
  machine.governor = std::move(governor);
  machine.display = ":99";
  // Runs are named from default-1 on. Each ends at a load of 0.5 and has no SDL library until a
  // test fills one in.
  for (std::size_t index = 0; index < loads.size(); ++index)
    machine.runs.push_back({"default-" + std::to_string(index + 1), loads[index], 0.5, {}});
  return machine;
}

TEST(MachineWarningsTest, ALoadAboveTheSpareCoresOrAGovernorThatIsNotPerformanceIsWarnedOf) {
  const struct {
    const char* name;
    MachineRecord machine;
    std::vector<std::string> warningsHave;  ///< one text for each warning, in order
  } cases[] = {
      // The sweep's own free-running probe holds the load at about 1.
      {"a quiet machine", machineOf(2, {0.2, 1.0, 1.9}, "performance"), {}},
      {"no load or governor shown", machineOf(2, {std::nullopt}), {}},
      {"a busy start, the second run's", machineOf(2, {0.5, 2.2}),
       {"above 2 (the cores, one of them the sweep's own runs') as 1 of 2 runs started, at most 2.20 (default-2)"}},
      {"busy throughout: one warning", machineOf(4, {4.5, 5.25, 4.01}),
       {"above 4 (the cores, one of them the sweep's own runs') as 3 of 3 runs started, at most 5.25 (default-2)"}},
      {"one core: more than its own probe", machineOf(1, {1.01}), {"above 1 (the cores, one of them the sweep's own runs') as 1 of 1 runs"}},
      {"a governor that changes the clock, a load at the limit", machineOf(8, {8.0}, "powersave"),
       {"governor is powersave"}},
      {"mixed governors", machineOf(8, {}, "performance/powersave"), {"governor is performance/powersave"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::vector<std::string> warnings = machineWarnings(test.machine);
    // Fatal, because the loop below uses one index for both lists.
    ASSERT_EQ(warnings.size(), test.warningsHave.size());
    for (std::size_t index = 0; index < warnings.size(); ++index)
      EXPECT_NE(warnings[index].find(test.warningsHave[index]), std::string::npos) << warnings[index];
  }
}

TEST(MachineOutputTest, TheHeaderAndTheJsonSayWhatWasSeenAndNullWhatWasNot) {
  MachineRecord machine = machineOf(2, {0.12, 0.2});
  // The header goes from the first run's starting load to the last run's final one, so 0.12 →
  // 0.30; the 0.2 and 0.5 in between do not appear.
  machine.runs.back().loadEnd = 0.3;
  const LoadedLibrary sdl2{"/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5", "2.26.5"};
  const LoadedLibrary sdl3{"/opt/sdl3/libSDL3.so.0", ""};
  machine.runs[0].sdl = {sdl2};
  // sdl2 is in both runs and must be listed once. sdl3 has no version, which shows as "?" in the
  // header and as null in the JSON.
  machine.runs[1].sdl = {sdl2, sdl3};

  const std::string header = machineHeader(machine);
  EXPECT_EQ(header, "machine: pollmeter 1.0.0, AMD EPYC, 2 cores, Linux 6.1.0-18-amd64, governor unknown, "
                    "load 0.12 → 0.30\n"
                    "SDL 2.26.5 (/usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0.2600.5); SDL ? (/opt/sdl3/libSDL3.so.0), "
                    "SDL_VIDEODRIVER not set, DISPLAY=:99\n");

  const nlohmann::ordered_json json = machineJson(machine);
  EXPECT_EQ(json["cores"], 2);
  // The object is const, and its operator[] needs the key to exist, so a value not seen must be
  // written as null and not left out.
  EXPECT_TRUE(json["governor"].is_null());
  EXPECT_TRUE(json["sdl_videodriver"].is_null());
  EXPECT_EQ(json["display"], ":99");
  EXPECT_EQ(json["load_start"], 0.12);
  EXPECT_EQ(json["load_end"], 0.3);
  ASSERT_EQ(json["sdl"].size(), 2u) << "each library once";
  EXPECT_EQ(json["sdl"][0]["version"], "2.26.5");
  EXPECT_TRUE(json["sdl"][1]["version"].is_null());

  RunMachine unseen{"x-1", std::nullopt, std::nullopt, {}};
  const nlohmann::ordered_json run = runMachineJson(unseen);
  EXPECT_TRUE(run["load_start"].is_null());
  EXPECT_TRUE(run["load_end"].is_null());
  // No library seen is an empty array, unlike the loads, which are null.
  EXPECT_TRUE(run["sdl"].is_array() && run["sdl"].empty());
}

TEST(CpuListTest, ParsesLinuxCpuListsOfTheCpusThereAre) {
  // CPUs 4 and 5 are missing, so a range can start and end on CPUs that exist or not and still
  // cross the gap.
  const std::vector<int> available{0, 1, 2, 3, 6};
  const struct {
    const char* text;
    std::vector<int> cpus;  ///< empty: refused
    // Null when the text is accepted; otherwise a part of the error it must give.
    const char* errorHas;
  } cases[] = {
      {"1", {1}, nullptr},
      {"0,2-3", {0, 2, 3}, nullptr},
      {"3,0-1,1", {0, 1, 3}, nullptr},
      {"2-2", {2}, nullptr},
      {"6", {6}, nullptr},
      {"4", {}, "names CPU 4, which is not one of this machine's (0-3,6)"},
      {"2-5", {}, "names CPU 4"},
      {"99999999999", {}, "is not a CPU list"},
      {"", {}, "is not a CPU list"},
      {"1,", {}, "is not a CPU list"},
      {",1", {}, "is not a CPU list"},
      {"3-1", {}, "is not a CPU list"},
      {"1-", {}, "is not a CPU list"},
      {"-1", {}, "is not a CPU list"},
      {"0--1", {}, "is not a CPU list"},
      {"1 2", {}, "is not a CPU list"},
      {"one", {}, "is not a CPU list"},
      {"0x1", {}, "is not a CPU list"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    std::string error;
    // The result is sorted and free of duplicates: "3,0-1,1" gives 0, 1, 3. A range is checked CPU
    // by CPU, so "2-5" is refused for 4, the first one missing. A number too large for an int is
    // refused as malformed.
    const std::optional<std::vector<int>> cpus = parseCpuList(test.text, available, error);
    if (test.errorHas == nullptr) {
      ASSERT_TRUE(cpus) << error;
      EXPECT_EQ(*cpus, test.cpus);
      // The text made from a list must parse to the same list: 0, 2, 3 becomes "0,2-3".
      EXPECT_EQ(parseCpuList(cpuListText(*cpus), available, error), cpus) << "read back from " << cpuListText(*cpus);
    } else {
      EXPECT_FALSE(cpus);
      EXPECT_NE(error.find(test.errorHas), std::string::npos) << error;
    }
  }
  // Neighbours are joined even when there are just two, as in 9-10; a CPU on its own stays a
  // single number.
  EXPECT_EQ(cpuListText({0, 2, 3, 4, 7, 9, 10}), "0,2-4,7,9-10");
}

TEST(PriorityTest, ParsesNiceAndFifoLevelsInTheirRanges) {
  using Kind = Priority::Kind;
  const struct {
    const char* text;
    // nullopt where the text must be refused. The cases stand on both sides of each limit: -20 to
    // 19 for nice and 1 to 99 for fifo.
    std::optional<Priority> priority;
  } cases[] = {
      {"nice:-5", Priority{Kind::kNice, -5}}, {"nice:-20", Priority{Kind::kNice, -20}},
      {"nice:19", Priority{Kind::kNice, 19}}, {"fifo:1", Priority{Kind::kFifo, 1}},
      {"fifo:99", Priority{Kind::kFifo, 99}}, {"nice:-21", std::nullopt},
      {"nice:20", std::nullopt},              {"fifo:0", std::nullopt},
      {"fifo:100", std::nullopt},             {"fifo:", std::nullopt},
      {"fifo:5x", std::nullopt},              {"rr:5", std::nullopt},
      {"nice", std::nullopt},                 {"-5", std::nullopt},
  };
  for (const auto& test : cases) {
    std::string error;
    EXPECT_EQ(parsePriority(test.text, error), test.priority) << test.text;
    // An accepted text must come back unchanged, and a refused one must leave a message. The else
    // belongs to this if, because the macro brings a complete if and else of its own.
    if (test.priority) EXPECT_EQ(priorityText(*test.priority), test.text);
    else EXPECT_FALSE(error.empty()) << test.text;
  }
}

}  // namespace
