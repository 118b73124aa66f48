#include "model/machine.h"

#include <algorithm>
#include <cstdio>

std::string loadText(const std::optional<double>& load) {
  if (!load) return "?";
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.2f", *load);
  return text;
}

std::vector<LoadedLibrary> sdlLoaded(const MachineRecord& machine) {
  std::vector<LoadedLibrary> all;
  for (const RunMachine& run : machine.runs)
    for (const LoadedLibrary& library : run.sdl)
      if (std::find(all.begin(), all.end(), library) == all.end()) all.push_back(library);
  return all;
}

std::vector<std::string> machineWarnings(const MachineRecord& machine) {
  std::vector<std::string> warnings;
  // One core is the probe's, and the 1-minute load average holds the
  // sweep's own free-running probes from one run to the next, about 1:
  // more than the cores can take beside that means the probe waits for a
  // CPU now and then.
  const double spare = static_cast<double>(machine.cores);
  std::size_t busy = 0;
  const RunMachine* busiest = nullptr;
  for (const RunMachine& run : machine.runs) {
    if (machine.cores == 0 || !run.loadStart || *run.loadStart <= spare) continue;
    ++busy;
    if (busiest == nullptr || *run.loadStart > *busiest->loadStart) busiest = &run;
  }
  // One warning for all the runs: a busy machine is busy for most of them.
  if (busiest != nullptr)
    warnings.push_back("the load average was above " + std::to_string(machine.cores) +
                       " (the cores, one of them the sweep's own runs') as " + std::to_string(busy) + " of " +
                       std::to_string(machine.runs.size()) + " runs started, at most " +
                       loadText(busiest->loadStart) + " (" + busiest->run + "): other work shared the machine");
  if (machine.governor && *machine.governor != "performance")
    warnings.push_back("the CPU frequency governor is " + *machine.governor +
                       ", not performance: the clock may change under the runs");
  return warnings;
}
