#include "sweep/schedule.h"

std::vector<PlannedRun> planRuns(std::size_t variants, std::size_t rounds) {
  std::vector<PlannedRun> runs;
  runs.reserve(variants * rounds);
  for (std::size_t round = 0; round < rounds; ++round)
    for (std::size_t step = 0; step < variants; ++step) runs.push_back({round, (round + step) % variants});
  return runs;
}
