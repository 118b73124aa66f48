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
#include "model/run_figures.h"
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
    addRunFigures(section);
    section.rounds = 5;
    const RunMachine& machine = section.machine.runs.front();
    section.runs.push_back({"variant 0", 1, false, 300, 0, {}, "status 0", "", false, machine, {}, 152.5, 0.75, 0.25,
                            2.5, {}, {}});
    section.runs.push_back({"variant 1", 1, false, 12, 0, {}, "status 1", "it ended with status 1", false, machine,
                            std::vector<std::string>{"SDL_Init failed", "a \x1b[2J line"}, std::nullopt, 0.5, 0.125,
                            1.25, {}, {}});
    section.runs.push_back({"variant 2", 2, true, 1, 0, {}, "signal 2 (Interrupt)", "", true, machine, {},
                            std::nullopt, std::nullopt, std::nullopt, 0.5, {}, {}});
    section.interruptedBy = "SIGINT";
    section.notes = {"a note on the probe."};
    section.profile = SweepProfile{1000, 8192, "runPass", {}};
    for (std::size_t index = 0; index < variants; ++index)
      section.profile->variants.push_back(profileOf(section.variants[index].name, index));
    return section;
  }

  /// The start-up (ms) and CPU time (s) of each variant's five runs:
  /// variant 1 starts 3 times as slowly as the baseline and uses half its
  /// CPU; variant 2 gave no start-up, its CPU time within 1 % of the
  /// baseline's. Compared as a family of two, as the drain's.
  static void addRunFigures(SweepSection& section) {
    const std::vector<std::vector<double>> firstLine{
        {150, 151, 152, 153, 154}, {450, 453, 456, 459, 462}, {}};
    const std::vector<std::vector<double>> cpu{
        {1.00, 1.01, 1.02, 1.03, 1.04}, {0.500, 0.505, 0.510, 0.515, 0.520}, {1.001, 1.011, 1.021, 1.031, 1.041}};
    ComparisonSettings settings;
    settings.family = 2;
    const auto figure = [&settings](const std::vector<double>& values, const std::vector<double>& baseline,
                                    std::size_t index) {
      SweepRunFigure made{medianOf(values), std::nullopt};
      if (index == 0) return made;
      Comparison& compared = made.comparison.emplace();
      compared.other = index;
      compared.units = ComparisonUnits::kRuns;
      compared.result = compareValues(baseline, values, settings);
      return made;
    };
    for (std::size_t index = 0; index < section.variants.size() && index < cpu.size(); ++index) {
      SweepVariantPart& variant = section.variants[index];
      variant.firstLineMs = figure(firstLine[index], firstLine[0], index);
      variant.cpuSeconds = figure(cpu[index], cpu[0], index);
      variant.cpuPerSecond = *medianOf(cpu[index]) / 2.5;
    }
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
