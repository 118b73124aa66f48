// Inference of a capture's counter frequency from its lines. For a drain of
// ticks > 0 the printed milliseconds never grow with the frequency, so each
// line admits one contiguous range of integer frequencies; the capture admits
// their intersection, narrowed line by line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The text that the probe prints for `ticks` at `frequency` Hz (> 0); empty
/// when ticks * 1000 does not fit in int64, which the probe never prints.
std::string_view printedMilliseconds(std::int64_t ticks, std::int64_t frequency, char (&room)[48]);

/// A counter frequency as --frequency takes it: a whole number of Hz from 1
/// to 2^63 - 1 in decimal, plain or with a fraction and an exponent that
/// make it whole ("1000000000", "1e9", "2.5e6"); nullopt with `error` set
/// (what is wrong, without the option's name) for any other text.
std::optional<std::int64_t> parseFrequency(std::string_view text, std::string& error);

/// The roundest integer in [low, high] (1 <= low <= high): the smallest
/// multiple of the highest power of ten that has one there.
std::int64_t roundestIn(std::int64_t low, std::int64_t high);

/// The integer frequencies (Hz) with which every line observed so far prints
/// exactly as it was read.
class FrequencyInference {
 public:
  FrequencyInference();

  /// Narrows the range to the frequencies at which `ticks` (> 0) print as
  /// `milliseconds` (the line's text, e.g. "0.013").
  void observe(std::int64_t ticks, std::string_view milliseconds) {
    // Most lines repeat a value whose span of ticks already holds theirs.
    if (const std::optional<std::uint64_t> key = thousandthsOf(milliseconds)) {
      const Checked& slot = checked_[*key % kCheckedSlots];
      if (slot.fewestTicks != 0 && slot.thousandths == *key && slot.fewestTicks <= ticks && ticks <= slot.mostTicks)
        return;
    }
    observeAnew(ticks, milliseconds);
  }

  /// Narrows the range to what `other`'s lines admit too, as if they had
  /// been observed here.
  void add(const FrequencyInference& other);

  /// False once no frequency fits every line.
  bool fits() const { return low_ <= high_; }
  /// True once a line has narrowed the range at all.
  bool constrained() const { return constrained_; }
  /// The range, meaningful while fits().
  std::int64_t low() const { return low_; }
  std::int64_t high() const { return high_; }
  /// The roundest frequency that fits; nullopt when none does or no line
  /// has said anything about it.
  std::optional<std::int64_t> answer() const;

 private:
  static constexpr std::size_t kCheckedSlots = std::size_t{1} << 12;

  /// The printed value as an integer count of thousandths; nullopt for a
  /// value too long for the cache's key (it is then checked every time).
  static std::optional<std::uint64_t> thousandthsOf(std::string_view text) {
    if (text.size() > 19) return std::nullopt;
    return std::accumulate(text.begin(), text.end(), std::uint64_t{0}, [](std::uint64_t value, char c) {
      return c == '.' ? value : value * 10 + static_cast<std::uint64_t>(c - '0');
    });
  }
  void observeAnew(std::int64_t ticks, std::string_view milliseconds);

  /// Per printed value (in thousandths), the least and most ticks already
  /// checked to print as it across the range or a wider one. Printed values
  /// grow with the ticks at any one frequency, so every tick count between
  /// the two prints as that value across the range too: a direct-mapped
  /// cache that spares the formatter for all but a few lines.
  struct Checked {
    std::uint64_t thousandths;
    std::int64_t fewestTicks;  ///< 0: the slot is empty
    std::int64_t mostTicks;
  };
  std::vector<Checked> checked_;
  std::int64_t low_ = 1;
  std::int64_t high_ = INT64_MAX;
  bool constrained_ = false;
};

/// Whether every line that `inference` observed prints as it was read at
/// `given` Hz (--frequency); false with `error` set, naming the frequency the
/// lines imply, when they contradict it. Lines that no frequency fits, or
/// that say nothing of it (all drains 0 ticks), contradict no frequency.
bool givenFrequencyFits(const FrequencyInference& inference, std::int64_t given, std::string& error);
