#include "report/milliseconds.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "report/append_text.h"

char* formatMilliseconds(char* out, float milliseconds) {
  const double exact = milliseconds;  // widening is exact
  if (std::isnan(exact)) return appendText(out, "nan");
  if (exact < 0) *out++ = '-';
  if (std::isinf(exact)) return appendText(out, "inf");

  // Step 1: ten significant digits of the exact binary value, ties to even,
  // as "d.ddddddddde+XX".
  char scientific[32];
  const char* scientificEnd = std::to_chars(scientific, scientific + sizeof scientific,
                                            std::fabs(exact), std::chars_format::scientific, 9)
                                  .ptr;
  int exponent = 0;
  const char* exponentText = scientific + 12 + (scientific[12] == '+' ? 1 : 0);
  std::from_chars(exponentText, scientificEnd, exponent);

  // digits[0] is a guard digit that takes a carry out of the leading digit;
  // digits[j] stands at the decimal place 10^(exponent + 1 - j).
  char digits[11];
  digits[0] = '0';
  digits[1] = scientific[0];
  std::memcpy(digits + 2, scientific + 2, 9);

  // Step 2: round at the third decimal, ties away from zero, which needs only
  // the first digit dropped.
  const int roundingIndex = exponent + 5;
  if (roundingIndex <= 0) {
    std::memset(digits, '0', sizeof digits);
  } else if (roundingIndex <= 10) {
    const bool roundUp = digits[roundingIndex] >= '5';
    std::memset(digits + roundingIndex, '0', sizeof digits - static_cast<std::size_t>(roundingIndex));
    for (int j = roundingIndex - 1; roundUp && j >= 0; --j) {
      if (digits[j] != '9') {
        ++digits[j];
        break;
      }
      digits[j] = '0';
    }
  }

  // Places 10^p from the highest non-zero one (at least 10^0) down to 10^-3.
  auto digitAt = [&](int place) {
    const int j = exponent + 1 - place;
    return (j >= 0 && j <= 10) ? digits[j] : '0';
  };
  int place = std::max(exponent + 1, 0);
  while (place > 0 && digitAt(place) == '0') --place;
  for (; place >= 0; --place) *out++ = digitAt(place);
  *out++ = '.';
  for (place = -1; place >= -3; --place) *out++ = digitAt(place);
  return out;
}
