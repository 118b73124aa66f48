// Guarded conversions and integer arithmetic, and the run-time error exit.
//
// Every check is inline so that the passing case costs one compare and a
// branch that is predicted not taken. The failing case calls the cold,
// out-of-line raiseRunTimeError; each guard passes its caller's source
// location, which both names the failed operation in the report and keeps the
// compiler from merging the failure calls of different call sites.
#pragma once

#include <cstdint>
#include <limits>
#include <source_location>

#ifdef __cpp_lib_source_location
/// Where a guard stands in the source: file, line and function.
using SourceLocation = std::source_location;
#else
/// The same, for a compiler whose library lacks std::source_location (clang
/// 14 with libstdc++, as used for fuzzing and analysis): the same members
/// from the compiler's builtins, which also take the caller's location when
/// they stand in a default argument.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE(),
                                          const char* function = __builtin_FUNCTION()) {
    return {file, line, function};
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr const char* function_name() const { return function_; }

  const char* file_;
  unsigned line_;
  const char* function_;
};
#endif

// The overflow checks use the compiler's built-ins where it has them (GCC,
// Clang), and standard C++ elsewhere (MSVC), or everywhere when the build
// sets POLLMETER_PORTABLE_GUARDS to 1, so that this path is tested too.
#ifndef POLLMETER_PORTABLE_GUARDS
#define POLLMETER_PORTABLE_GUARDS 0
#endif
#if (defined(__GNUC__) || defined(__clang__)) && !POLLMETER_PORTABLE_GUARDS
#define POLLMETER_OVERFLOW_BUILTINS 1
#else
#define POLLMETER_OVERFLOW_BUILTINS 0
#endif

/// Whether the exact `a + b` fits in signed 64-bit, decided without overflow.
constexpr bool sumFits64(std::int64_t a, std::int64_t b) {
  return b >= 0 ? a <= std::numeric_limits<std::int64_t>::max() - b
                : a >= std::numeric_limits<std::int64_t>::min() - b;
}

/// Whether the exact `a - b` fits in signed 64-bit, decided without overflow.
constexpr bool differenceFits64(std::int64_t a, std::int64_t b) {
  return b >= 0 ? a >= std::numeric_limits<std::int64_t>::min() + b
                : a <= std::numeric_limits<std::int64_t>::max() + b;
}

/// Whether the exact `a * b` fits in signed 64-bit, decided without overflow.
/// Division truncates toward zero, so each bound is the nearest integer on
/// the fitting side; no branch divides the minimum by -1.
constexpr bool productFits64(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  if (a == 0 || b == 0) return true;
  if (a > 0) return b > 0 ? a <= max / b : b >= min / a;
  return b > 0 ? a >= min / b : a >= max / b;
}

/// Run-time error codes; each is also the process exit status.
inline constexpr std::uint16_t kRangeError = 201;
inline constexpr std::uint16_t kArithmeticOverflow = 215;
inline constexpr std::uint16_t kDivisionByZero = 200;
/// Output error numbers, set in outputStatus by a failed write.
inline constexpr std::uint16_t kWriteFault = 101;       ///< the system refused or lost the write
inline constexpr std::uint16_t kOutputNotOpen = 103;    ///< standard output is not an open descriptor

// An exit status keeps only 8 bits, and each number must tell its own cause.
static_assert(kWriteFault >= 1 && kWriteFault <= 255 && kOutputNotOpen >= 1 && kOutputNotOpen <= 255);
static_assert(kWriteFault != kRangeError && kWriteFault != kArithmeticOverflow &&
              kOutputNotOpen != kRangeError && kOutputNotOpen != kArithmeticOverflow);

/// 0 while all output went well; otherwise the output error of a failed write.
extern std::uint16_t outputStatus;

/// Writes the run-time error report for `code` to standard error, then the
/// heap-use summary, and ends the process with `code` as exit status. Never
/// returns; shuts nothing down.
[[noreturn, gnu::noinline, gnu::cold]] void raiseRunTimeError(
    std::uint16_t code, SourceLocation at = SourceLocation::current());

/// `value` as signed 64-bit; error 201 above 9223372036854775807.
[[gnu::always_inline]] inline std::int64_t toSigned64(
    std::uint64_t value, SourceLocation at = SourceLocation::current()) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) [[unlikely]]
    raiseRunTimeError(kRangeError, at);
  return static_cast<std::int64_t>(value);
}

/// `value` as signed 32-bit; error 201 outside -2147483648 ... 2147483647.
[[gnu::always_inline]] inline std::int32_t narrowToInt32(
    std::int64_t value, SourceLocation at = SourceLocation::current()) {
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) [[unlikely]]
    raiseRunTimeError(kRangeError, at);
  return static_cast<std::int32_t>(value);
}

/// `a + b`; error 215 when the exact sum does not fit in signed 64-bit.
[[gnu::always_inline]] inline std::int64_t guardedAdd64(
    std::int64_t a, std::int64_t b, SourceLocation at = SourceLocation::current()) {
#if POLLMETER_OVERFLOW_BUILTINS
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) [[unlikely]]
    raiseRunTimeError(kArithmeticOverflow, at);
  return sum;
#else
  if (!sumFits64(a, b)) [[unlikely]]
    raiseRunTimeError(kArithmeticOverflow, at);
  return a + b;
#endif
}

/// `a - b`; error 215 when the exact difference does not fit in signed 64-bit.
[[gnu::always_inline]] inline std::int64_t guardedSub64(
    std::int64_t a, std::int64_t b, SourceLocation at = SourceLocation::current()) {
#if POLLMETER_OVERFLOW_BUILTINS
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) [[unlikely]]
    raiseRunTimeError(kArithmeticOverflow, at);
  return difference;
#else
  if (!differenceFits64(a, b)) [[unlikely]]
    raiseRunTimeError(kArithmeticOverflow, at);
  return a - b;
#endif
}

/// `a * b`; error 215 when the exact product does not fit in signed 64-bit.
[[gnu::always_inline]] inline std::int64_t guardedMul64(
    std::int64_t a, std::int64_t b, SourceLocation at = SourceLocation::current()) {
#if POLLMETER_OVERFLOW_BUILTINS
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) [[unlikely]]
    raiseRunTimeError(kArithmeticOverflow, at);
  return product;
#else
  if (!productFits64(a, b)) [[unlikely]]
    raiseRunTimeError(kArithmeticOverflow, at);
  return a * b;
#endif
}

/// Raises the pending output error, if any, after clearing it to 0.
[[gnu::always_inline]] inline void checkOutput(
    SourceLocation at = SourceLocation::current()) {
  if (outputStatus != 0) [[unlikely]] {
    const std::uint16_t code = outputStatus;
    outputStatus = 0;
    raiseRunTimeError(code, at);
  }
}
