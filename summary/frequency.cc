#include "summary/frequency.h"

#include <algorithm>
#include <cstddef>

#include "report/milliseconds.h"

namespace {

static_assert(kMillisecondsRoom == 48);

/// Compares two non-negative printed values ("123.456"): -1, 0 or 1. Neither
/// has leading zeros, so the longer integer part is the larger number.
int compareDecimals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return (order > 0) - (order < 0);
}

}  // namespace

std::string_view printedMilliseconds(std::int64_t ticks, std::int64_t frequency, char (&room)[48]) {
  if (ticks > INT64_MAX / 1000 || ticks < INT64_MIN / 1000) return {};
  const char* end = formatMilliseconds(room, millisecondsOf(ticks * 1000, frequency));
  return {room, static_cast<std::size_t>(end - room)};
}

std::int64_t roundestIn(std::int64_t low, std::int64_t high) {
  std::uint64_t step = 1'000'000'000'000'000'000ULL;
  for (;; step /= 10) {
    // The smallest multiple of step at or above low, if it is within high.
    const std::uint64_t multiple = (static_cast<std::uint64_t>(low) + step - 1) / step;
    if (multiple <= static_cast<std::uint64_t>(high) / step)
      return static_cast<std::int64_t>(multiple * step);
  }
}

FrequencyInference::FrequencyInference() : checked_(kCheckedSlots, Checked{0, 0, 0}) {}

void FrequencyInference::observeAnew(std::int64_t ticks, std::string_view milliseconds) {
  if (!fits()) return;
  const std::optional<std::uint64_t> key = thousandthsOf(milliseconds);
  Checked* slot = key ? &checked_[*key % kCheckedSlots] : nullptr;
  const bool cached = slot != nullptr && slot->fewestTicks != 0 && slot->thousandths == *key;
  if (cached && slot->fewestTicks <= ticks && ticks <= slot->mostTicks) return;
  // Widens the slot's span to this line once it is known to fit.
  auto remember = [&] {
    if (slot == nullptr) return;
    if (cached) *slot = {*key, std::min(slot->fewestTicks, ticks), std::max(slot->mostTicks, ticks)};
    else *slot = {*key, ticks, ticks};
  };

  char room[48];
  // The printed value at f, compared with the line's: > 0 when f is too low.
  auto compareAt = [&](std::int64_t frequency) {
    const std::string_view printed = printedMilliseconds(ticks, frequency, room);
    return printed.empty() ? 1 : compareDecimals(printed, milliseconds);
  };
  const bool negative = milliseconds.starts_with('-');
  if (negative || ticks > INT64_MAX / 1000) {
    low_ = 1;
    high_ = 0;
    return;
  }
  if (compareAt(low_) == 0 && compareAt(high_) == 0) {
    // Every frequency between two that fit fits too.
    remember();
    return;
  }
  // The first frequency whose value is not above the line's, and the last
  // whose value is not below it.
  std::int64_t first = low_;
  std::int64_t last = high_;
  if (compareAt(high_) > 0) {
    low_ = 1;
    high_ = 0;
    return;
  }
  while (first < last) {
    const std::int64_t middle = first + (last - first) / 2;
    if (compareAt(middle) > 0) first = middle + 1;
    else last = middle;
  }
  const std::int64_t newLow = first;
  first = low_;
  last = high_;
  if (compareAt(low_) < 0) {
    low_ = 1;
    high_ = 0;
    return;
  }
  while (first < last) {
    const std::int64_t middle = last - (last - first) / 2;
    if (compareAt(middle) < 0) last = middle - 1;
    else first = middle;
  }
  low_ = newLow;
  high_ = last;
  constrained_ = true;
  if (fits()) remember();
}

void FrequencyInference::add(const FrequencyInference& other) {
  // Each line admits one range, so the lines together admit the
  // intersection of the two, whichever order they came in.
  if (!fits()) return;
  if (!other.fits()) {
    low_ = 1;
    high_ = 0;
    return;
  }
  low_ = std::max(low_, other.low_);
  high_ = std::min(high_, other.high_);
  constrained_ = constrained_ || other.constrained_;
}

std::optional<std::int64_t> FrequencyInference::answer() const {
  if (!fits() || !constrained_) return std::nullopt;
  return roundestIn(low_, high_);
}
