#include "model/stalls.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace {

/// The middle (ticks) of bucket `index` of a TickHistogram.
double bucketMiddle(std::size_t index) {
  return static_cast<double>(TickHistogram::lowest(index)) / 2 + static_cast<double>(TickHistogram::highest(index)) / 2;
}

/// The share of the candidates that pruning must free, or the record is
/// closed: pruning again for every few lines would cost a scan each.
constexpr std::size_t kLeastFreed = StallCandidates::kKept / 4;

/// Like size: within this factor of each other.
constexpr double kLikeSize = 3;
/// Consecutive like-sized stalls whose gap proposes a period.
constexpr std::size_t kNeighbours = 4;
/// Whole periods a gap may span, missed stalls between.
constexpr int kMostPeriodsPerGap = 8;
/// The chance of so good a fit by accident, over every period tried, below
/// which a period is taken.
constexpr double kChanceTaken = 1e-4;
/// Stalls that must fit a period: two propose it, two more confirm it.
constexpr std::size_t kFewestSeen = 4;

/// A stall on the grid of a period: which period it falls in, and which stall.
struct OnGrid {
  std::int64_t period;
  std::size_t stall;
};

/// Lines offset + k * period, k whole.
struct Grid {
  double offset;
  double period;
};

/// The stalls of `pool` (indices into `stalls`) within the tolerance of
/// `grid`, one per grid point (the nearest), in line order.
std::vector<OnGrid> onGrid(const std::vector<StallFigure>& stalls, const std::vector<std::size_t>& pool, Grid grid) {
  std::vector<OnGrid> fits;
  double nearest = 0;
  for (const std::size_t index : pool) {
    const double at = (static_cast<double>(stalls[index].line) - grid.offset) / grid.period;
    const double whole = std::round(at);
    const double off = std::fabs(at - whole) * grid.period;
    if (off > kPeriodTolerance) continue;
    const auto k = static_cast<std::int64_t>(whole);
    if (!fits.empty() && fits.back().period == k) {
      if (off < nearest) {
        fits.back().stall = index;
        nearest = off;
      }
      continue;
    }
    fits.push_back({k, index});
    nearest = off;
  }
  return fits;
}

/// The least-squares grid through `fits`; `grid` itself when they fall in
/// fewer than two periods.
Grid refitted(const std::vector<StallFigure>& stalls, const std::vector<OnGrid>& fits, Grid grid) {
  if (fits.size() < 2) return grid;
  double meanK = 0;
  double meanLine = 0;
  for (const OnGrid& fit : fits) {
    meanK += static_cast<double>(fit.period);
    meanLine += static_cast<double>(stalls[fit.stall].line);
  }
  meanK /= static_cast<double>(fits.size());
  meanLine /= static_cast<double>(fits.size());
  double spread = 0;
  double together = 0;
  for (const OnGrid& fit : fits) {
    const double k = static_cast<double>(fit.period) - meanK;
    spread += k * k;
    together += k * (static_cast<double>(stalls[fit.stall].line) - meanLine);
  }
  if (spread == 0) return grid;
  const double period = together / spread;
  if (period < kShortestPeriod) return grid;
  return {meanLine - period * meanK, period};
}

/// P(X >= atLeast) for X binomial of `trials` trials of chance `chance`.
double upperTail(std::size_t trials, std::size_t atLeast, double chance) {
  if (atLeast == 0 || chance >= 1) return 1;
  if (atLeast > trials) return 0;
  double tail = 0;
  const double n = static_cast<double>(trials);
  for (std::size_t x = atLeast; x <= trials; ++x) {
    const double k = static_cast<double>(x);
    tail += std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * std::log(chance) +
                     (n - k) * std::log1p(-chance));
  }
  return std::min(tail, 1.0);
}

/// The share of whole lines that lie within the tolerance of `grid`: the
/// chance that a line taken at random fits it. Counted over 64 grid points,
/// since a period of a few lines with a small denominator (2.5, 3.5) takes
/// more lines than its length alone says.
double fitChance(Grid grid) {
  constexpr int kPoints = 64;
  double lines = 0;
  for (int k = 0; k < kPoints; ++k) {
    const double at = grid.offset + k * grid.period;
    lines += std::floor(at + kPeriodTolerance) - std::ceil(at - kPeriodTolerance) + 1;
  }
  return std::min(1.0, lines / (kPoints * grid.period));
}

/// The stalls of `remaining` within kLikeSize of stall `anchor`'s drain.
std::vector<std::size_t> likeSized(const std::vector<StallFigure>& stalls, const std::vector<std::size_t>& remaining,
                                   std::size_t anchor) {
  std::vector<std::size_t> pool;
  const double size = stalls[anchor].drainMs;
  std::copy_if(remaining.begin(), remaining.end(), std::back_inserter(pool), [&](std::size_t index) {
    const double other = stalls[index].drainMs;
    return other <= size * kLikeSize && size <= other * kLikeSize;
  });
  return pool;
}

/// The best period among the stalls `remaining`, its fits and its chance by
/// accident before the count of periods tried.
struct Best {
  Grid grid{0, 0};
  std::vector<OnGrid> fits;
  double chance = 2;
};

/// The grid proposed by two stalls refined twice on `pool`, and its fits.
std::pair<Grid, std::vector<OnGrid>> refined(const std::vector<StallFigure>& stalls, const std::vector<std::size_t>& pool,
                                             Grid grid) {
  std::vector<OnGrid> fits = onGrid(stalls, pool, grid);
  for (int round = 0; round < 2; ++round) {
    grid = refitted(stalls, fits, grid);
    fits = onGrid(stalls, pool, grid);
  }
  return {grid, fits};
}

/// The most evident period among `remaining`; none when nothing is taken.
std::optional<Best> bestPeriod(const std::vector<StallFigure>& stalls, const std::vector<std::size_t>& remaining) {
  Best best;
  std::size_t tried = 0;
  for (const std::size_t anchor : remaining) {
    const std::vector<std::size_t> pool = likeSized(stalls, remaining, anchor);
    if (pool.size() < kFewestSeen) continue;
    const auto at = std::find(pool.begin(), pool.end(), anchor);
    for (auto next = std::next(at); next != pool.end() && next - at <= static_cast<std::ptrdiff_t>(kNeighbours); ++next) {
      const double gap = static_cast<double>(stalls[*next].line - stalls[anchor].line);
      for (int periods = 1; periods <= kMostPeriodsPerGap && gap / periods >= kShortestPeriod; ++periods) {
        ++tried;
        const auto [grid, fits] =
            refined(stalls, pool, {static_cast<double>(stalls[anchor].line), gap / periods});
        if (fits.size() < kFewestSeen) continue;
        // The two stalls that proposed the grid fit by its choice; every
        // other like-sized stall lands on it by chance fitChance.
        const double chance = upperTail(pool.size() - 2, fits.size() - 2, fitChance(grid));
        if (chance < best.chance || (chance == best.chance && grid.period > best.grid.period))
          best = {grid, fits, chance};
      }
    }
  }
  if (best.fits.empty() || best.chance * static_cast<double>(tried) >= kChanceTaken) return std::nullopt;
  return best;
}

}  // namespace

void StallCandidates::keep(const StallLine& line, const TickHistogram& all, std::uint64_t count) {
  if (lines_.size() == kKept) {
    refresh(all, count);
    const double stall = bar_ * kSlack;
    std::erase_if(lines_, [stall](const StallLine& kept) { return static_cast<double>(kept.ticks) < stall; });
    if (lines_.size() > kKept - kLeastFreed) {
      complete_ = false;
      return;
    }
  }
  lines_.push_back(line);
}

void StallCandidates::refresh(const TickHistogram& all, std::uint64_t count) {
  bar_ = medianTicks(all, count) * kStallFactor / kSlack;
}

void StallCandidates::addFollowing(const StallCandidates& following, const TickHistogram& all, std::uint64_t count) {
  for (const StallLine& line : following.lines_) {
    if (!complete_) return;
    keep(line, all, count);
  }
  complete_ = complete_ && following.complete_;
}

double medianTicks(const TickHistogram& histogram, std::uint64_t count) {
  return count == 0 ? 0 : histogram.valueAtRank(nearestRank(count, 500));
}

std::uint64_t countAtOrAbove(const TickHistogram& histogram, double bar) {
  std::uint64_t count = 0;
  for (std::size_t index = TickHistogram::bucketOf(static_cast<std::int64_t>(std::min(bar, 9.2e18)));
       index < TickHistogram::bucketCount(); ++index) {
    if (histogram.groupEmpty(index)) {
      // To the group's last bucket; the loop steps into the next group.
      index |= (std::size_t{1} << TickHistogram::kSubBucketBits) - 1;
      continue;
    }
    if (bucketMiddle(index) >= bar) count += histogram.count(index);
  }
  return count;
}

bool atOrAbove(std::int64_t ticks, double bar) { return bucketMiddle(TickHistogram::bucketOf(ticks)) >= bar; }

std::vector<StallPattern> recurringStalls(const std::vector<StallFigure>& stalls) {
  std::vector<StallPattern> patterns;
  std::vector<std::size_t> remaining(stalls.size());
  for (std::size_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  while (patterns.size() < kMostPatterns) {
    const std::optional<Best> best = bestPeriod(stalls, remaining);
    if (!best) break;
    std::vector<double> drains(best->fits.size());
    std::transform(best->fits.begin(), best->fits.end(), drains.begin(),
                   [&stalls](const OnGrid& fit) { return stalls[fit.stall].drainMs; });
    std::nth_element(drains.begin(), drains.begin() + static_cast<std::ptrdiff_t>(drains.size() / 2), drains.end());
    patterns.push_back({best->grid.period, drains[drains.size() / 2], best->fits.size(),
                        stalls[best->fits.front().stall].line, stalls[best->fits.back().stall].line, {}});
    std::erase_if(remaining, [&](std::size_t index) {
      return std::any_of(best->fits.begin(), best->fits.end(), [index](const OnGrid& fit) { return fit.stall == index; });
    });
  }
  return patterns;
}
