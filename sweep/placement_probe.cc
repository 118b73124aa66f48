/*
 * Decides which CPU the probe is pinned to by measuring it on several. probePlacement narrows the
 * layout to candidates, runs them in an order that evens out drift, picks the core with the lowest
 * worst run and words the result. The plan text uses the same candidate choice without running
 * anything, and givenPlacement fills the same record when nothing is measured. Apart from
 * readCpuLayout, which asks the system, the functions work on the layout they are handed, whose
 * CPU lists have to be ascending for the searches and set comparisons here.
 */
#include "sweep/placement_probe.h"

#include <algorithm>
#include <iterator>

#include "formats/table.h"
#include "formats/texts.h"
#include "model/capture.h"
#include "model/capture_reader.h"
#include "model/printable.h"
#include "model/report.h"

namespace {

/// The CPUs, of those `layout` may use, that a display server is confined
/// to, with the first such server's reason for each.
std::map<int, std::string> displayServerCpus(const CpuLayout& layout) {
  // A server counts as confined as soon as one available CPU is closed to it: with 0-3 available,
  // one allowed 0-2 takes out three CPUs, while one allowed 0-7 takes out none. CPUs outside the
  // available ones are dropped.
  std::map<int, std::string> cpus;
  for (const DisplayServerProcess& server : layout.displayServers) {
    // One that may run on every CPU of ours is confined to none of them.
    if (std::includes(server.allowed.begin(), server.allowed.end(), layout.available.begin(), layout.available.end()))
      continue;
    for (int cpu : server.allowed)
      if (std::binary_search(layout.available.begin(), layout.available.end(), cpu))
        cpus.emplace(cpu, server.name + " (pid " + std::to_string(server.pid) + ") is confined to it");
  }
  return cpus;
}

/// The CPUs of `cpu`'s core, `cpu` among them.
std::vector<int> siblingsOf(const CpuLayout& layout, int cpu) {
  const auto found = layout.siblings.find(cpu);
  return found == layout.siblings.end() ? std::vector<int>{cpu} : found->second;
}

/// "CPU 3" or "CPUs 0-2,5".
std::string cpusText(const std::vector<int>& cpus) {
  return (cpus.size() == 1 ? "CPU " : "CPUs ") + cpuListText(cpus);
}

/// "CPU 0 (Xvfb (pid 9) is confined to it), CPU 7 (left to the sweep and its
/// injector)".
std::string excludedText(const std::vector<SweepExcludedCpu>& excluded) {
  std::string text;
  for (const SweepExcludedCpu& cpu : excluded)
    text += (text.empty() ? "" : ", ") + ("CPU " + std::to_string(cpu.cpu)) + " (" + cpu.why + ")";
  return text;
}

/// The median of `values`, which are not empty.
double medianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  // With two runs per CPU the median is their mean: 1.0 and 3.0 ms give 2.0 ms.
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/// The drain p50 (ms) of one placement run on `cpu`; none, with `error`
/// set, when the run failed or wrote no drain.
std::optional<double> placementRun(const PlacementRequest& request, ProcessLauncher& launcher, int cpu,
                                   RunObserver& observer, std::string& error) {
  CaptureTally tally("CPU " + std::to_string(cpu), InvalidLines::Fail, 1, std::nullopt);
  CaptureReader reader(tally);
  const RunLimits& limits = request.limits;
  const RunOutcome outcome = runProbe(launcher, request.argv, request.environment, Placement{{cpu}, request.priority},
                                      limits, observer, [&reader](std::string_view bytes) { reader.feed(bytes); });
  // The reader is finished before the tally is asked for errors or a report, so that the end of
  // the output is accounted for too.
  tally.truncatedLastLine = reader.finish();
  // Asked first, so that a run the user stopped is reported as cut short and not by whatever
  // problem or missing output the stop left behind.
  if (outcome.interrupted) {
    error = "cut short";
    return std::nullopt;
  }
  if (std::optional<std::string> problem = outcome.problem(limits)) {
    error = std::move(*problem);
    return std::nullopt;
  }
  if (tally.error()) {
    error = "wrote what is not a report line: " + *tally.error();
    return std::nullopt;
  }
  const std::optional<CaptureReport> report = reportOf(tally, error);
  if (!report) return std::nullopt;
  // A report can come back without drain figures; such a run counts as failed, and the CPU gets no
  // figure from it.
  if (!report->drain) {
    error = "wrote no report line";
    return std::nullopt;
  }
  return report->drain->p50;
}

/// Each of `candidates` that gave a figure, with its placement runs' p50s;
/// says each run that failed on `err`.
std::vector<SweepPlacementCore> measuredCores(const PlacementRequest& request, const std::vector<int>& candidates,
                                              ProcessLauncher& launcher, RunObserver& observer, std::FILE* err) {
  // A CPU enters the map only with its first figure. So medianOf gets no empty list, a CPU whose
  // runs all failed is absent from the result, and the cores come out ascending by CPU. One failed
  // run of two leaves the CPU judged by the other alone.
  std::map<int, std::vector<double>> runs;
  const std::vector<int> order = placementOrder(candidates, kPlacementRuns);
  // Redrawn in place; taken off before any other line.
  const char* const clear = request.progress ? "\r\x1b[K" : "";
  // An interruption ends the loop but keeps the figures gathered so far, from which a core can
  // still be chosen.
  for (std::size_t index = 0; index < order.size() && !observer.interrupted(); ++index) {
    const int cpu = order[index];
    if (request.progress)
      (void)std::fprintf(err, "\rpollmeter-sweep: placement run %zu of %zu, on CPU %d\x1b[K", index + 1, order.size(),
                         cpu);
    (void)std::fflush(err);
    std::string error;
    if (const std::optional<double> p50 = placementRun(request, launcher, cpu, observer, error)) runs[cpu].push_back(*p50);
    else (void)std::fprintf(err, "%spollmeter-sweep: placement run on CPU %d: %s\n", clear, cpu, printable(error).c_str());
  }
  (void)std::fputs(clear, err);
  std::vector<SweepPlacementCore> cores;
  cores.reserve(runs.size());
  // Both the median and the single runs are kept: coresDifferWarning compares the medians,
  // steadiestCore the runs.
  for (const auto& [cpu, figures] : runs)
    cores.push_back({cpu, medianOf(figures), figures, sharesDisplayCore(request.layout, cpu)});
  return cores;
}

/// "placement: ..." for a probe that chose `chosen` among `cores`.
std::string probedSummary(const std::vector<SweepPlacementCore>& cores, int chosen) {
  std::vector<int> measured;
  std::transform(cores.begin(), cores.end(), std::back_inserter(measured),
                 [](const SweepPlacementCore& core) { return core.cpu; });
  // The result is used unchecked, so the chosen CPU must be among the cores and have a run.
  // steadiestCore guarantees both when it is given the same cores.
  const auto core = std::find_if(cores.begin(), cores.end(),
                                 [chosen](const SweepPlacementCore& each) { return each.cpu == chosen; });
  return "every run on CPU " + std::to_string(chosen) + ", whose slowest placement run (p50 " +
         fourDigits(*std::max_element(core->runs.begin(), core->runs.end())) + " ms) was the fastest of " +
         cpusText(measured);
}

}  // namespace

bool sharesDisplayCore(const CpuLayout& layout, int cpu) {
  const std::map<int, std::string> display = displayServerCpus(layout);
  const std::vector<int> siblings = siblingsOf(layout, cpu);
  // The CPU itself does not count, only its siblings: with 2 and 6 on one core and a server
  // confined to 6, CPU 2 shares and 6 does not. placementCandidates has already left out a CPU
  // such as 6.
  return std::any_of(siblings.begin(), siblings.end(),
                     [&](int sibling) { return sibling != cpu && display.contains(sibling); });
}

PlacementCandidates placementCandidates(const CpuLayout& layout) {
  std::map<int, std::string> excluded = displayServerCpus(layout);
  std::vector<int> left;
  std::copy_if(layout.available.begin(), layout.available.end(), std::back_inserter(left),
               [&](int cpu) { return !excluded.contains(cpu); });
  // A single remaining CPU goes to the probe, and the sweep gets none of its own. Otherwise one is
  // given up: with 0-3 available, cores {0,2} and {1,3} and a server confined to 0, CPUs 1, 2 and
  // 3 remain; 2 shares the server's core and is kept back, leaving 1 and 3. Were no core shared, 3
  // would be kept back.
  if (left.size() >= 2) {
    // The sweep's CPU is the one the probe would be worst on.
    const auto shared = std::find_if(left.rbegin(), left.rend(), [&](int cpu) { return sharesDisplayCore(layout, cpu); });
    const int kept = shared != left.rend() ? *shared : left.back();
    excluded.emplace(kept, "left to the sweep and its injector");
    left.erase(std::find(left.begin(), left.end(), kept));
  }
  PlacementCandidates candidates{left, {}};
  // Going through the map puts the CPU kept back in its place among the display servers' CPUs,
  // ordered by number.
  for (const auto& [cpu, why] : excluded) candidates.excluded.push_back({cpu, why});
  return candidates;
}

std::vector<int> placementOrder(const std::vector<int>& candidates, std::size_t rounds) {
  std::vector<int> order;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Candidates 1 and 3 over two rounds run as 1, 3, 3, 1. Both then have the same average
    // position, so a steady drift weighs on them equally.
    if (round % 2 == 0) order.insert(order.end(), candidates.begin(), candidates.end());
    else order.insert(order.end(), candidates.rbegin(), candidates.rend());
  }
  return order;
}

std::optional<int> steadiestCore(const std::vector<SweepPlacementCore>& cores) {
  // Cores that share with a display server are considered only when no other core has a run,
  // however fast they were.
  const bool apartMeasured = std::any_of(cores.begin(), cores.end(), [](const SweepPlacementCore& core) {
    return !core.sharesDisplayCore && !core.runs.empty();
  });
  std::optional<int> best;
  double bestSlowest = 0;
  for (const SweepPlacementCore& core : cores) {
    if (core.runs.empty() || (apartMeasured && core.sharesDisplayCore)) continue;
    // Judging by the worst run favours steadiness over a good average: runs of 1.25 and 1.3 ms
    // beat 1.0 and 1.4 ms, although the latter have the lower median. On a tie the earlier core
    // stays.
    const double slowest = *std::max_element(core.runs.begin(), core.runs.end());
    if (!best || slowest < bestSlowest) {
      best = core.cpu;
      bestSlowest = slowest;
    }
  }
  return best;
}

std::optional<std::string> coresDifferWarning(const std::vector<SweepPlacementCore>& cores, double thresholdPercent) {
  if (cores.size() < 2) return std::nullopt;
  const auto [fastest, slowest] = std::minmax_element(
      cores.begin(), cores.end(),
      [](const SweepPlacementCore& a, const SweepPlacementCore& b) { return a.p50Ms < b.p50Ms; });
  // The ratio below divides by this figure.
  if (fastest->p50Ms <= 0) return std::nullopt;
  const double percent = (slowest->p50Ms / fastest->p50Ms - 1) * 100;
  if (percent <= thresholdPercent) return std::nullopt;
  // Fast: within the threshold of the fastest.
  const double fastUpTo = fastest->p50Ms * (1 + thresholdPercent / 100);
  // With medians of 1.0, 1.02 and 1.3 ms and a threshold of 5 %, the spread is 30 % and the limit
  // 1.05 ms: the first two are fast, the third slow.
  std::vector<int> fast;
  std::vector<int> slow;
  double fastTop = 0;
  double slowBottom = slowest->p50Ms;
  for (const SweepPlacementCore& core : cores) {
    if (core.p50Ms <= fastUpTo) {
      fast.push_back(core.cpu);
      fastTop = std::max(fastTop, core.p50Ms);
    } else {
      slow.push_back(core.cpu);
      slowBottom = std::min(slowBottom, core.p50Ms);
    }
  }
  auto range = [](double low, double high) {
    return low == high ? fourDigits(low) : fourDigits(low) + "-" + fourDigits(high);
  };
  // A tenth of a percent below 10, so that a figure just past the
  // threshold does not read as at it.
  return "cores differ by " + formatted(percent < 10 ? "%.1f" : "%.0f", percent) + " %: " + cpusText(fast) + " fast (p50 " +
         range(fastest->p50Ms, fastTop) + " ms), " + cpusText(slow) + " slow (" + range(slowBottom, slowest->p50Ms) +
         " ms)";
}

std::string placementPlanText(const std::optional<CpuLayout>& layout, const Placement& placement) {
  if (!layout) return placement.cpus.empty() ? std::string() : "  placement: " + cpusText(placement.cpus) + " (--pin)\n";
  // probePlacement makes the same call, so for the same layout the plan names the CPUs that will
  // be tried.
  const PlacementCandidates candidates = placementCandidates(*layout);
  const std::string leftOut = candidates.excluded.empty() ? "" : "; left out: " + excludedText(candidates.excluded);
  if (candidates.cpus.empty()) return "  placement: where the system places it, no CPU being left to pin it to" + leftOut + "\n";
  if (candidates.cpus.size() == 1)
    return "  placement: CPU " + std::to_string(candidates.cpus.front()) + ", the only candidate" + leftOut + "\n";
  // Three candidates at two runs of 600 ms make 3.6 s. That is measuring time alone, hence "at
  // least" in the text.
  const auto runs = static_cast<long>(candidates.cpus.size() * kPlacementRuns);
  return "  placement: first " + std::to_string(kPlacementRuns) + " runs of " + secondsText(kPlacementLength) +
         " on each of " + cpusText(candidates.cpus) + ", at least " + secondsText(kPlacementLength * runs) +
         ", then every run on the steadiest (--pin CPUS or --pin none to skip)" + leftOut + "\n";
}

SweepPlacement givenPlacement(const Placement& placement) {
  SweepPlacement given;
  given.cpus = placement.cpus;
  if (placement.cpus.empty()) {
    given.summary = "every run where the system placed it";
  } else {
    given.by = "--pin";
    given.summary = "every run on " + cpusText(placement.cpus) + " (--pin)";
  }
  return given;
}

SweepPlacement probePlacement(const PlacementRequest& request, ProcessLauncher& launcher, RunObserver& observer,
                              std::FILE* err) {
  const PlacementCandidates candidates = placementCandidates(request.layout);
  SweepPlacement placement;
  placement.excluded = candidates.excluded;
  const std::string leftOut = candidates.excluded.empty() ? "" : "; left out: " + excludedText(candidates.excluded);
  // With nothing to compare, no time is spent on runs. An empty CPU list leaves the placing to the
  // system.
  if (candidates.cpus.size() < 2) {
    placement.cpus = candidates.cpus;
    placement.by = candidates.cpus.empty() ? "none" : "only-candidate";
    placement.summary = candidates.cpus.empty()
                            ? "every run where the system placed it, no CPU being left to pin it to" + leftOut
                            : "every run on CPU " + std::to_string(candidates.cpus.front()) + ", the only candidate" +
                                  leftOut;
    return placement;
  }
  placement.by = "probe";
  placement.cores = measuredCores(request, candidates.cpus, launcher, observer, err);
  const std::optional<int> chosen = steadiestCore(placement.cores);
  // Happens when every run failed or the probe was interrupted before its first figure. The CPU
  // list stays empty, so the sweep can go on unpinned.
  if (!chosen) {
    placement.summary = "every run where the system placed it: no placement run gave a figure" + leftOut;
    return placement;
  }
  placement.cpus = {*chosen};
  placement.summary = probedSummary(placement.cores, *chosen) + leftOut;
  // The choice rests on the slowest runs but the warning on the medians, so the chosen CPU need
  // not be the fastest one named there.
  placement.warning = coresDifferWarning(placement.cores, request.thresholdPercent);
  return placement;
}

CpuLayout readCpuLayout(const std::vector<std::string>& environment) {
  // The available CPUs are this process's own affinity, so the layout has to be read before
  // keepOffCpus narrows it.
  CpuLayout layout{availableCpus(), displayServers(environment), {}};
  for (int cpu : layout.available) layout.siblings[cpu] = threadSiblings(cpu);
  return layout;
}
