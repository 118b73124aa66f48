// A small model that every format is written from in the tests: three
// captures of 300 lines each at 1 GHz, compared by five runs a side, with
// names that a CSV must quote and a Markdown cell must escape; and a sweep's
// part for the same three.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/capture.h"
#include "model/report.h"
#include "model/sweep_section.h"
#include "report/milliseconds.h"

/// The lines' ticks: 7000 to 11999 at 1 GHz times `scale`, spread so that
/// no two neighbours are alike.
inline std::int64_t modelTicks(std::uint64_t line, std::int64_t scale) {
  return static_cast<std::int64_t>(7000 + (line * 37) % 5000) * scale;
}

/// One capture of the model, its runs' p50s `runs` (ms).
inline CaptureReport modelCapture(const std::string& name, std::int64_t scale, const std::vector<double>& runs) {
  CaptureTally tally(name, InvalidLines::Fail, 3, std::nullopt);
  char room[48];
  for (std::uint64_t line = 1; line <= 300; ++line) {
    const std::int64_t ticks = modelTicks(line, scale);
    tally.reportLine(line, {printedMilliseconds(ticks, 1'000'000'000, room), ticks, line % 10 == 0 ? 3 : 0});
  }
  std::string error;
  CaptureReport report = *reportOf(tally, error);
  // A p99 of 1.1 times the p50: within the lines' own extremes, as the
  // JSON reader checks.
  for (const double p50 : runs) report.runs.push_back({p50, p50 * 1.1});
  return report;
}

struct OutputModelFixture {
  std::vector<CaptureReport> captures{
      modelCapture("base.txt", 1, {0.0095, 0.0098, 0.0100, 0.0102, 0.0105}),
      modelCapture("slow, \"quoted\".txt", 2, {0.0190, 0.0196, 0.0200, 0.0204, 0.0210}),
      modelCapture("pipe | name.txt", 1, {0.0094, 0.0099, 0.0100, 0.0101, 0.0106})};
  std::vector<Comparison> comparisons = compare(captures);
  SweepSection sweep = sweepOf(captures.size());

  static SweepSection sweepOf(std::size_t variants) {
    SweepSection section;
    section.machine.pollmeterVersion = "1.0.0";
    section.machine.cpuModel = "a CPU, \"quoted\"";
    section.machine.cores = 8;
    section.machine.system = "Linux 6.1";
    section.machine.runs = {{"base.txt-1", 9.5, 9.0, {{"/usr/lib/libSDL2-2.0.so.0.3200.10", "2.32.10"}}}};
    section.intervals = "Intervals: 95 % over the runs.";
    for (std::size_t index = 0; index < variants; ++index) {
      SweepVariantPart& variant = section.variants.emplace_back();
      variant.runsMeasured = 5;
      variant.consistency.pValue = 0.5;
      variant.description = "variant " + std::to_string(index) + ": as it is";
      variant.name = "variant " + std::to_string(index);
      if (index != 1) variant.sdl = SweepSdlPart{"sdl2", "2.32.10", "x11", std::nullopt, {}};
      variant.info = {{"program", "pollmeter-500"}, {"sdl_version", "2.32.10"}};
    }
    section.rounds = 5;
    const RunMachine& machine = section.machine.runs.front();
    section.runs.push_back({"variant 0", 1, false, 300, 0, {}, "status 0", "", false, machine, {}, {}, {}});
    section.runs.push_back({"variant 1", 1, false, 12, 0, {}, "status 1", "it ended with status 1", false, machine,
                            std::vector<std::string>{"SDL_Init failed", "a \x1b[2J line"}, {}, {}});
    section.runs.push_back({"variant 2", 2, true, 1, 0, {}, "signal 2 (Interrupt)", "", true, machine, {}, {}, {}});
    section.interruptedBy = "SIGINT";
    section.notes = {"a note on the probe."};
    section.profile = SweepProfile{1000, 8192, "runPass", {}};
    for (std::size_t index = 0; index < variants; ++index)
      section.profile->variants.push_back(profileOf(section.variants[index].name, index));
    return section;
  }

  /// Variant `index`'s profile: 800 samples, 200 of them in the drain, half
  /// of those through SDL_PollEvent; variant 1's functions in SDL unnamed.
  static VariantProfile profileOf(const std::string& name, std::size_t index) {
    const std::string sdl = index == 1 ? "[unknown] (libSDL2.so)" : "X11_Pending (libSDL2.so)";
    VariantProfile profile{name, {800, {{"libSDL2.so", 600}, {"libc.so.6", 200}}, {{sdl, 600}}, {{sdl, 600}}},
                           {200, {{"libSDL2.so", 200}}, {{sdl, 150}, {"memcpy (libc.so.6)", 50}}, {{sdl, 200}}},
                           40, index == 1 ? 0U : 100U, {name + "'s process has 800 samples (fewer than 1000)"}};
    return profile;
  }
};
