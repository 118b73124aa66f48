#include "model/capture_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

void appendUtf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

/// Consumes the literal `text` at `at`; false if [at, end) does not start with it.
template <std::size_t N>
bool take(const char*& at, const char* end, const char (&text)[N]) {
  constexpr auto length = static_cast<std::ptrdiff_t>(N - 1);
  if (end - at < length || std::memcmp(at, text, N - 1) != 0) return false;
  at += length;
  return true;
}

/// Consumes a non-negative integer field of `Width` with at most 18 digits,
/// under the grammar's rules for padding and leading zeros.
template <std::ptrdiff_t Width>
bool takeUsualField(const char*& at, const char* end, std::int64_t& value) {
  if (end - at > Width && static_cast<unsigned char>(at[Width] - '0') >= 10) {
    // The usual case, a number that ends at the field's width, read without
    // branches: spaces, then digits, over a fixed span.
    std::int64_t number = 0;
    bool valid = true;
    bool inDigits = false;
    std::ptrdiff_t padding = 0;
    for (std::ptrdiff_t i = 0; i < Width; ++i) {
      const auto digit = static_cast<unsigned char>(at[i] - '0');
      const bool isDigit = digit < 10;
      valid = valid && (isDigit || (at[i] == ' ' && !inDigits));
      inDigits = inDigits || isDigit;
      padding += inDigits ? 0 : 1;
      number = isDigit ? number * 10 + digit : number;
    }
    if (!valid || padding == Width || (padding < Width - 1 && at[padding] == '0')) return false;
    value = number;
    at += Width;
    return true;
  }
  const char* const start = at;
  while (at < end && *at == ' ') ++at;
  const char* const first = at;
  // Up to 19 digits are read to tell a number too long for this path; 19
  // nines fit in 64 bits unsigned, not signed.
  std::uint64_t number = 0;
  while (at < end && at - first < 19 && static_cast<unsigned char>(*at - '0') < 10)
    number = number * 10 + static_cast<unsigned char>(*at++ - '0');
  const std::ptrdiff_t digits = at - first;
  if (digits == 0 || digits > 18 || (*first == '0' && digits > 1)) return false;
  const std::ptrdiff_t total = at - start;
  if (total < Width || (first != start && total != Width)) return false;
  value = static_cast<std::int64_t>(number);
  return true;
}

/// The common case of a report line, read in place: non-negative numbers
/// short enough not to overflow, ended by LF or CR LF. Returns the start of
/// the next line, or nullptr for any other line, which endLine then reads
/// with the full grammar; never reads at or past `end`.
const char* takeUsualLine(const char* at, const char* end, ReportFields& fields) {
  if (!take(at, end, "time: ")) return nullptr;
  const char* const first = at;
  while (at < end && at - first < 13 && static_cast<unsigned char>(*at - '0') < 10) ++at;
  const std::ptrdiff_t digits = at - first;
  if (digits == 0 || digits > 12 || (*first == '0' && digits > 1)) return nullptr;
  if (end - at < 4 || at[0] != '.' || static_cast<unsigned char>(at[1] - '0') >= 10 ||
      static_cast<unsigned char>(at[2] - '0') >= 10 || static_cast<unsigned char>(at[3] - '0') >= 10)
    return nullptr;
  at += 4;
  fields.milliseconds = std::string_view(first, static_cast<std::size_t>(at - first));
  if (!take(at, end, "ms | sample: ") || !takeUsualField<5>(at, end, fields.ticks) || !take(at, end, " | events:") ||
      !takeUsualField<3>(at, end, fields.events))
    return nullptr;
  if (at == end) return nullptr;
  if (*at == '\n') return at + 1;
  return *at == '\r' && end - at >= 2 && at[1] == '\n' ? at + 2 : nullptr;
}

}  // namespace

void CaptureReader::feed(std::string_view bytes) {
  if (encoding_ == Encoding::Undecided) {
    // Three bytes tell every byte-order mark apart from the start of a line.
    if (start_.size() + bytes.size() < 3) {
      start_.append(bytes);
      return;
    }
    start_.append(bytes);
    decide();
    std::string start = std::move(start_);
    start_.clear();
    feed(start);
    return;
  }
  if (encoding_ == Encoding::Utf8) feedText(bytes);
  else feedUtf16(bytes);
}

void CaptureReader::decide() {
  const std::string_view start(start_);
  if (start.starts_with("\xEF\xBB\xBF")) {
    encoding_ = Encoding::Utf8;
    start_.erase(0, 3);
  } else if (start.starts_with("\xFF\xFE")) {
    encoding_ = Encoding::Utf16Le;
    start_.erase(0, 2);
  } else if (start.starts_with("\xFE\xFF")) {
    encoding_ = Encoding::Utf16Be;
    start_.erase(0, 2);
  } else {
    encoding_ = Encoding::Utf8;
  }
}

void CaptureReader::feedUtf16(std::string_view bytes) {
  decoded_.clear();
  const bool littleEndian = encoding_ == Encoding::Utf16Le;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (pendingByte_ < 0) {
      pendingByte_ = value;
      continue;
    }
    const auto unit = static_cast<char16_t>(littleEndian ? (value << 8 | pendingByte_)
                                                         : (pendingByte_ << 8 | value));
    pendingByte_ = -1;
    if (highSurrogate_ != 0) {
      const char16_t high = highSurrogate_;
      highSurrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        appendUtf8(decoded_, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      appendUtf8(decoded_, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) highSurrogate_ = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF) appendUtf8(decoded_, kReplacement);
    else appendUtf8(decoded_, unit);
  }
  feedText(decoded_);
}

void CaptureReader::feedText(std::string_view text) {
  while (!text.empty()) {
    if (partial_.empty() && !partialCut_) {
      ReportFields fields{};
      if (const char* next = takeUsualLine(text.data(), text.data() + text.size(), fields)) {
        sink_.reportLine(++lineNumber_, fields);
        text.remove_prefix(static_cast<std::size_t>(next - text.data()));
        continue;
      }
    }
    const void* found = std::memchr(text.data(), '\n', text.size());
    if (found == nullptr) {
      // The line goes on in a later piece; beyond what can be shown, only
      // the fact that it was cut is kept.
      const std::size_t room = kLongestShown + 1 - std::min(partial_.size(), kLongestShown + 1);
      partial_.append(text.substr(0, room));
      partialCut_ = partialCut_ || text.size() > room;
      return;
    }
    const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (partial_.empty() && !partialCut_) {
      endLine(text.substr(0, length), false);
    } else {
      const std::size_t room = kLongestShown + 1 - std::min(partial_.size(), kLongestShown + 1);
      partial_.append(text.substr(0, std::min(length, room)));
      endLine(partial_, partialCut_ || length > room);
      partial_.clear();
      partialCut_ = false;
    }
    text.remove_prefix(length + 1);
  }
}

void CaptureReader::endLine(std::string_view text, bool cut) {
  ++lineNumber_;
  if (!cut && text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty() && !cut) return;
  if (!cut) {
    // Negative numbers are grammatical, but no probe measures a negative
    // drain or count.
    const std::optional<ReportFields> fields = parseReportLine(text);
    if (fields && fields->ticks >= 0 && fields->events >= 0) {
      sink_.reportLine(lineNumber_, *fields);
      return;
    }
  }
  sink_.invalidLine(lineNumber_, text.substr(0, kLongestShown));
}

bool CaptureReader::finish() {
  if (encoding_ == Encoding::Undecided) {
    decide();
    std::string start = std::move(start_);
    start_.clear();
    feed(start);
  }
  const bool inside = !partial_.empty() || partialCut_ || pendingByte_ >= 0 || highSurrogate_ != 0;
  partial_.clear();
  partialCut_ = false;
  pendingByte_ = -1;
  highSurrogate_ = 0;
  return inside;
}
