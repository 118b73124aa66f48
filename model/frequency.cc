#include "model/frequency.h"

#include <algorithm>
#include <numeric>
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

/// A decimal number as digits and a power of ten: its value is
/// digits x 10^exponent; nullopt for text that is not one.
struct Decimal {
  std::string digits;  ///< without leading zeros; empty for zero
  std::int64_t exponent = 0;
};

std::optional<Decimal> decimalOf(std::string_view text) {
  Decimal number;
  bool seen = false;
  bool point = false;
  std::size_t at = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      seen = true;
      if (!number.digits.empty() || c != '0') number.digits += c;
      if (point) --number.exponent;
    } else {
      break;
    }
  }
  if (!seen) return std::nullopt;
  if (at < text.size()) {
    if (text[at] != 'e' && text[at] != 'E') return std::nullopt;
    std::string_view power = text.substr(at + 1);
    const bool negative = power.starts_with('-');
    if (power.starts_with('-') || power.starts_with('+')) power.remove_prefix(1);
    // Beyond 4 digits no exponent gives a frequency that fits.
    if (power.empty() || power.size() > 4 || power.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const std::int64_t value = std::stoll(std::string(power));
    number.exponent += negative ? -value : value;
  }
  return number;
}

}  // namespace

std::optional<std::int64_t> parseFrequency(std::string_view text, std::string& error) {
  std::optional<Decimal> number = decimalOf(text);
  if (!number) {
    error = "not a number of Hz in decimal: " + std::string(text) + " (e.g. 1000000000 or 1e9)";
    return std::nullopt;
  }
  if (number->digits.empty()) {
    error = "the counter frequency is at least 1 Hz, not 0";
    return std::nullopt;
  }
  const auto tooLarge = [&] {
    error = "larger than any counter frequency (at most 9223372036854775807 Hz): " + std::string(text);
    return std::nullopt;
  };
  std::string& digits = number->digits;
  for (; number->exponent < 0 && digits.back() == '0'; ++number->exponent) digits.pop_back();
  if (number->exponent < 0) {
    error = "not a whole number of Hz: " + std::string(text);
    return std::nullopt;
  }
  // INT64_MAX has 19 digits.
  if (static_cast<std::int64_t>(digits.size()) + number->exponent > 19) return tooLarge();
  digits.append(static_cast<std::size_t>(number->exponent), '0');
  // At most 19 digits: no step overflows.
  const std::uint64_t value = std::accumulate(digits.begin(), digits.end(), std::uint64_t{0},
                                              [](std::uint64_t sum, char c) {
                                                return sum * 10 + static_cast<std::uint64_t>(c - '0');
                                              });
  if (value > static_cast<std::uint64_t>(INT64_MAX)) return tooLarge();
  return static_cast<std::int64_t>(value);
}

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

bool givenFrequencyFits(const FrequencyInference& inference, std::int64_t given, std::string& error) {
  if (!inference.fits() || !inference.constrained()) return true;
  if (inference.low() <= given && given <= inference.high()) return true;
  const std::int64_t implied = roundestIn(inference.low(), inference.high());
  const std::string range = inference.low() == inference.high()
                                ? "no other fits them"
                                : "any of " + std::to_string(inference.low()) + " to " +
                                      std::to_string(inference.high()) + " Hz fits them";
  error = "--frequency " + std::to_string(given) + " contradicts the lines' own milliseconds, which imply " +
          std::to_string(implied) + " Hz (" + range + "); leave --frequency out to take that";
  return false;
}
