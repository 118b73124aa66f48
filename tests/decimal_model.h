// An independent model of the report line, shared by the formatter's tests
// and its fuzzer. The milliseconds are modelled in exact decimal arithmetic on
// the widened value, with no floating-point formatting of the library's; the
// integers are written digit by digit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "report/line_end.h"

namespace decimal_model {

/// A non-negative decimal: `digits` most significant first, worth
/// digits * 10^-fractionDigits.
struct Decimal {
  std::string digits;
  int fractionDigits;
};

/// Multiplies a decimal digit string in place by a small factor.
inline void multiply(std::string& digits, int factor) {
  int carry = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const int product = (*it - '0') * factor + carry;
    *it = static_cast<char>('0' + product % 10);
    carry = product / 10;
  }
  while (carry > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

/// The exact decimal value of |value|: mantissa * 2^exponent, where a
/// negative exponent becomes mantissa * 5^-exponent with as many decimals.
inline Decimal exactDecimal(double value) {
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  exponent -= 53;
  Decimal exact{std::to_string(mantissa), 0};
  for (; exponent > 0; --exponent) multiply(exact.digits, 2);
  for (; exponent < 0; ++exponent, ++exact.fractionDigits) multiply(exact.digits, 5);
  return exact;
}

/// Cuts `number` to `keep` leading digits; `tiesToEven` picks the rounding of
/// an exact half, otherwise halves round away from zero.
inline void roundToDigits(Decimal& number, std::size_t keep, bool tiesToEven) {
  if (number.digits.size() <= keep) return;
  const std::string dropped = number.digits.substr(keep);
  number.fractionDigits -= static_cast<int>(dropped.size());
  number.digits.resize(keep);
  const bool moreThanHalf =
      dropped[0] > '5' || (dropped[0] == '5' && dropped.find_first_not_of('0', 1) != std::string::npos);
  const bool half = dropped[0] == '5' && !moreThanHalf;
  const bool lastOdd = !number.digits.empty() && (number.digits.back() - '0') % 2 == 1;
  if (!(moreThanHalf || (half && (!tiesToEven || lastOdd)))) return;
  number.digits.insert(number.digits.begin(), '0');
  for (auto it = number.digits.rbegin(); it != number.digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      break;
    }
    *it = '0';
  }
}

}  // namespace decimal_model

/// The milliseconds piece of a report line for `milliseconds` (finite).
inline std::string modelMilliseconds(float milliseconds) {
  using namespace decimal_model;
  Decimal number = exactDecimal(milliseconds);
  number.digits.erase(0, std::min(number.digits.find_first_not_of('0'), number.digits.size()));
  roundToDigits(number, 10, true);
  // Give it at least three decimals, then round to exactly three.
  for (; number.fractionDigits < 3; ++number.fractionDigits) number.digits += '0';
  const auto integerDigits = static_cast<int>(number.digits.size()) - number.fractionDigits;
  if (integerDigits < 0) number.digits.insert(0, static_cast<std::size_t>(-integerDigits), '0');
  roundToDigits(number, number.digits.size() - static_cast<std::size_t>(number.fractionDigits - 3),
                false);
  number.fractionDigits = 3;
  std::string text = number.digits;
  text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 3));
  if (text.size() == 3) text.insert(0, "0");
  text.insert(text.size() - 3, ".");
  return (milliseconds < 0 ? "-" : "") + text;
}

/// `value` in decimal, right-aligned with spaces in a field of `width`.
inline std::string modelInteger(std::int64_t value, std::size_t width) {
  // Digits of the magnitude, taken in unsigned arithmetic so that the most
  // negative value has one too.
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude > 0);
  if (value < 0) text.insert(text.begin(), '-');
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

/// The whole report line for a drain of `drainTicks` at `counterFrequency`
/// (not 0, and drainTicks * 1000 within signed 64-bit) after `eventCount`
/// events. The milliseconds are computed as the line's definition gives them:
/// the exact product widened to double, divided in double, rounded to float.
inline std::string modelReportLine(std::int64_t drainTicks, std::int64_t counterFrequency,
                                   std::int32_t eventCount) {
  const auto milliseconds = static_cast<float>(static_cast<double>(drainTicks * 1000) /
                                               static_cast<double>(counterFrequency));
  return "time: " + modelMilliseconds(milliseconds) + "ms | sample: " + modelInteger(drainTicks, 5) +
         " | events:" + modelInteger(eventCount, 3) + kLineEnd;
}
