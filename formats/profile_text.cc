/*
 * Lays out a sweep's profile as text, one column per variant, so that shares can be compared
 * across a row. profileText collects all rows, first for the whole process and then for the drain,
 * in a single table, and aligns them together so that both parts share their columns. The helpers
 * take pointers to members, which lets the same code serve either part and any of its count
 * tables. The heading goes before the table; a note on missing symbols and the warnings follow
 * when they apply.
 */
#include "formats/profile_text.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "formats/table.h"
#include "formats/texts.h"

namespace {

/// Appends to `rows` the `part` of each variant: the objects of at least
/// 0.5 % anywhere, then its functions and its SDL functions, each in the
/// order of its largest share in any variant.
void appendCounts(TextTable& rows, const std::vector<VariantProfile>& variants, ProfileCounts VariantProfile::*part) {
  // Builds the row of one key across the variants. A variant that never saw the key counts as 0
  // instead of being skipped, since a missing cell would shift later variants into the wrong
  // column. Each share is of that variant's own samples in this part, so variants with different
  // sample totals stay comparable.
  auto row = [&](const std::string& key, ProfileKeyed keyed) {
    std::vector<std::string> cells{"  " + key};
    for (const VariantProfile& variant : variants) {
      const ProfileCounts& each = variant.*part;
      const auto found = (each.*keyed).find(key);
      cells.push_back(percentText(found == (each.*keyed).end() ? 0 : found->second, each.samples));
    }
    return cells;
  };
  rows.push_back({"by shared object"});
  for (const auto& [largest, object] : rankedKeys(variants, part, &ProfileCounts::byObject)) {
    // Stopping here, not skipping, relies on rankedKeys giving the largest share first. The share
    // is a fraction and the largest of any variant: an object at 0.4 % in one and 0.6 % in another
    // has 0.006 and stays, for all variants.
    if (largest < 0.005) break;
    rows.push_back(row(object, &ProfileCounts::byObject));
  }
  // The function lists have no cutoff here: every function that the profile holds gets a row.
  rows.push_back({"top functions"});
  for (const auto& [largest, function] : rankedKeys(variants, part, &ProfileCounts::functions))
    rows.push_back(row(function, &ProfileCounts::functions));
  rows.push_back({"by SDL function (the innermost frame in SDL)"});
  for (const auto& [largest, function] : rankedKeys(variants, part, &ProfileCounts::sdlFunctions))
    rows.push_back(row(function, &ProfileCounts::sdlFunctions));
}

/// The row of one figure of each variant, a share of its drain's or process's samples.
std::vector<std::string> shareRow(const std::string& label, const std::vector<VariantProfile>& variants,
                                  std::uint64_t VariantProfile::*figure, ProfileCounts VariantProfile::*whole) {
  // The figure and its whole are chosen separately, and must belong together: 30 chains through
  // SDL_PollEvent of 120 drain samples make a quarter, whatever the process total is.
  std::vector<std::string> cells{label};
  std::transform(variants.begin(), variants.end(), std::back_inserter(cells), [&](const VariantProfile& variant) {
    return percentText(variant.*figure, (variant.*whole).samples);
  });
  return cells;
}

/// The row of each variant's samples in `part`.
std::vector<std::string> samplesRow(const std::vector<VariantProfile>& variants, ProfileCounts VariantProfile::*part) {
  std::vector<std::string> cells{"samples"};
  std::transform(variants.begin(), variants.end(), std::back_inserter(cells),
                 [&](const VariantProfile& variant) { return std::to_string((variant.*part).samples); });
  return cells;
}

}  // namespace

std::string profileText(const SweepProfile& profile) {
  const std::vector<VariantProfile>& variants = profile.variants;
  // The empty first cell stands over the row labels, so that each variant's name lands above its
  // own figures.
  std::vector<std::string> header{""};
  std::transform(variants.begin(), variants.end(), std::back_inserter(header),
                 [](const VariantProfile& variant) { return variant.variant; });
  TextTable rows{header, {"the whole process"}, samplesRow(variants, &VariantProfile::process)};
  rows.push_back(shareRow("chains cut short", variants, &VariantProfile::chainsCutShort, &VariantProfile::process));
  appendCounts(rows, variants, &VariantProfile::process);
  rows.push_back({"the drain: chains through " + profile.drainFunction});
  rows.push_back(samplesRow(variants, &VariantProfile::drain));
  rows.push_back(
      shareRow("through SDL_PollEvent", variants, &VariantProfile::drainThroughPollEvent, &VariantProfile::drain));
  appendCounts(rows, variants, &VariantProfile::drain);

  std::string text = "\nprofile (perf, cpu-clock at " + std::to_string(profile.hz) + " Hz, call chains unwound from " +
                     std::to_string(profile.stackBytes) + " bytes of stack; each variant's share of its samples";
  // Closes the parenthesis that the heading opened.
  text += variants.size() == 1 ? ", one variant and no comparison):\n" : "):\n";
  text += alignedText(rows);
  // A drain of whose samples none names SDL_PollEvent ran on an SDL without
  // symbols, whose frames are all [unknown].
  const bool unnamed = std::any_of(variants.begin(), variants.end(), [](const VariantProfile& variant) {
    // A variant without drain samples has no chains through SDL_PollEvent either, which says
    // nothing about symbols; hence the check that there are samples. One variant that matches is
    // enough for the note.
    return variant.drain.samples > 0 && variant.drainThroughPollEvent == 0;
  });
  if (unnamed)
    text += "0.0 % through SDL_PollEvent: that SDL has no symbols, and its functions show as [unknown]; "
            "docs/sweep.md says how to get them.\n";
  // Gathered apart from the text so that the blank line before them appears only when there is a
  // warning. The full stop is added here, so the stored warnings should not end in one.
  std::string warnings;
  for (const VariantProfile& variant : variants)
    for (const std::string& warning : variant.warnings) warnings += "warning: " + warning + ".\n";
  if (!warnings.empty()) text += "\n" + warnings;
  return text;
}
