#include "model/sign_test.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

/// Tails this close to the bound count as within it: the binomial's sums,
/// exact in theory, come a few ulps off, and an exact 2^-5 must reach 1 -
/// 2^-4.
constexpr double kSlack = 1e-12;

/// The largest k >= 1 whose tail P(B <= k - 1) stays within (1 - level) / 2
/// for n values, 0 when none does.
std::size_t cutOf(std::size_t n, double level, const std::vector<double>& below) {
  const double tail = (1 - level) / 2;
  std::size_t k = 0;
  while (k < n && k < below.size() && below[k] <= tail * (1 + kSlack)) ++k;
  return k;
}

}  // namespace

std::vector<double> binomialHalfLowerTail(std::size_t n) {
  std::vector<double> probability(n + 1);
  // C(n, j) / 2^n, each from the one before; 2^-n stays a normal double up
  // to n = 1022, beyond any sweep's pairs.
  probability[0] = std::ldexp(1.0, -static_cast<int>(n));
  for (std::size_t j = 0; j < n; ++j)
    probability[j + 1] = probability[j] * static_cast<double>(n - j) / static_cast<double>(j + 1);
  std::partial_sum(probability.begin(), probability.end(), probability.begin());
  return probability;
}

std::optional<RatioInterval> signTestInterval(std::vector<double> logRatios, double level) {
  const std::size_t n = logRatios.size();
  if (n == 0) return std::nullopt;
  const std::vector<double> below = binomialHalfLowerTail(n);
  const std::size_t k = cutOf(n, level, below);
  if (k == 0) return std::nullopt;
  std::sort(logRatios.begin(), logRatios.end());
  const double median = n % 2 == 1 ? logRatios[n / 2] : (logRatios[n / 2 - 1] + logRatios[n / 2]) / 2;
  return RatioInterval{std::exp(median), std::exp(logRatios[k - 1]), std::exp(logRatios[n - k]),
                       1 - 2 * below[k - 1]};
}

std::size_t minimumSignTestUnits(double level) {
  std::size_t n = 1;
  while (cutOf(n, level, binomialHalfLowerTail(n)) == 0) ++n;
  return n;
}
