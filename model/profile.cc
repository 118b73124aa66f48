/*
 * Ranks the keys of one count map by the largest share of samples each reaches in any variant.
 * rankedKeys first gathers the union of the keys, so one that a variant lacks still gets a rank,
 * with share giving 0 there.
 */
#include "model/profile.h"

#include <algorithm>
#include <set>

namespace {

/// The share of `counts`'s samples under `key` of `keyed`, from 0 to 1.
double share(const ProfileCounts& counts, ProfileKeyed keyed, const std::string& key) {
  const auto found = (counts.*keyed).find(key);
  // Testing `samples` here also keeps the division from a zero divisor.
  return found == (counts.*keyed).end() || counts.samples == 0
             ? 0.0
             : static_cast<double>(found->second) / static_cast<double>(counts.samples);
}

}  // namespace

std::vector<std::pair<double, std::string>> rankedKeys(const std::vector<VariantProfile>& variants,
                                                       ProfileCounts VariantProfile::*part, ProfileKeyed keyed) {
  std::set<std::string> keys;
  for (const VariantProfile& variant : variants)
    for (const auto& [key, count] : (variant.*part).*keyed) keys.insert(key);
  std::vector<std::pair<double, std::string>> order;
  for (const std::string& key : keys) {
    double largest = 0;
    for (const VariantProfile& variant : variants) largest = std::max(largest, share(variant.*part, keyed, key));
    order.emplace_back(largest, key);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Equal shares fall back to the key, which makes the order repeatable.
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  return order;
}
