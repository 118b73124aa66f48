#include "sweep/schedule.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

namespace {

/// The plan's draws, in the order drawn, from one seed.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : generator_(seed) {}

  /// A number from 0 to `bound` - 1, each as likely: the generator's numbers
  /// at the top of its range that would favour the low ones are drawn
  /// again, so that the result is the same wherever the generator is.
  std::uint64_t below(std::uint64_t bound) {
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limit = top - (top % bound + 1) % bound;
    std::uint64_t drawn = generator_();
    while (drawn > limit) drawn = generator_();
    return drawn % bound;
  }

  /// Fisher-Yates over `order`: every order as likely.
  void shuffle(std::vector<std::size_t>& order) {
    for (std::size_t last = order.size(); last > 1; --last) std::swap(order[last - 1], order[below(last)]);
  }

 private:
  std::mt19937_64 generator_;
};

/// True for an entry that sets the filler.
bool isFiller(const std::string& entry) {
  return entry.size() > kPaddingName.size() && entry.starts_with(kPaddingName) && entry[kPaddingName.size()] == '=';
}

/// The bytes of the empty filler, "POLLMETER_PAD=" and its NUL.
constexpr std::size_t kFillerBytes = kPaddingName.size() + 2;

}  // namespace

std::vector<PlannedRun> planRuns(std::size_t variants, std::size_t warmup, std::size_t rounds, std::uint64_t seed) {
  Draws draws(seed);
  std::vector<PlannedRun> runs;
  runs.reserve(variants * (warmup + rounds));
  std::vector<std::size_t> order(variants);
  for (const bool isWarmup : {true, false})
    for (std::size_t round = 0; round < (isWarmup ? warmup : rounds); ++round) {
      std::iota(order.begin(), order.end(), std::size_t{0});
      draws.shuffle(order);
      // In the round's order: each run's padding is the next draw.
      std::for_each(order.begin(), order.end(), [&](std::size_t variant) {
        runs.push_back({round, variant, isWarmup, static_cast<std::size_t>(draws.below(kPaddingSpread))});
      });
    }
  return runs;
}

std::uint64_t randomSeed() {
  std::random_device device;
  const std::uint64_t high = device();
  return ((high << 32) | device()) & kLargestSeed;
}

std::size_t environmentBytes(const std::vector<std::string>& environment) {
  return std::accumulate(environment.begin(), environment.end(), std::size_t{0},
                         [](std::size_t sum, const std::string& entry) { return sum + entry.size() + 1; });
}

std::size_t paddedLength(const std::vector<std::vector<std::string>>& environments) {
  std::size_t longest = 0;
  for (std::vector<std::string> environment : environments) {
    std::erase_if(environment, isFiller);
    longest = std::max(longest, environmentBytes(environment));
  }
  return longest + kFillerBytes;
}

std::vector<std::string> padEnvironment(std::vector<std::string> environment, std::size_t length,
                                        std::size_t padding) {
  std::erase_if(environment, isFiller);
  const std::size_t bytes = environmentBytes(environment) + kFillerBytes;
  const std::size_t filler = std::max(bytes, length + padding) - bytes;
  environment.push_back(std::string(kPaddingName) + "=" + std::string(filler, 'x'));
  return environment;
}
