/*
 * Splits a capture that arrives in pieces into lines and hands each non-empty one to the sink, as
 * parsed report fields or as invalid text. The first three bytes settle the encoding; UTF-16 is
 * turned into UTF-8, so both paths meet in feedText, which cuts at '\n' and calls endLine. Half a
 * code unit, a high surrogate and an unfinished line are carried between calls, so a piece may end
 * anywhere. finish must follow the last piece, because a capture shorter than three bytes is held
 * back until then.
 */
#include "summary/capture_reader.h"

#include <algorithm>
#include <cstring>

namespace {

// Does not check `code`: feedUtf16 replaces lone surrogates beforehand, and a pair reaches at most
// 0x10FFFF, which four bytes hold.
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
    // Recurses only once, since decide() has set the encoding; what follows the mark takes the
    // normal path.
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
    // -1 marks "no byte waiting", as 0 is a real half of a unit.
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
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        appendUtf8(decoded_, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // Only the unpaired high surrogate is replaced; the current unit is still handled below.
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
    const void* found = std::memchr(text.data(), '\n', text.size());
    if (found == nullptr) {
      // The line goes on in a later piece; beyond what can be shown, only
      // the fact that it was cut is kept.
      const std::size_t room = kLongestShown + 1 - std::min(partial_.size(), kLongestShown + 1);
      // The one character kept beyond kLongestShown can be a '\r', so a line of just that length
      // does not count as cut.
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
      // Cleared only after endLine, whose argument is a view into partial_.
      partial_.clear();
      partialCut_ = false;
    }
    text.remove_prefix(length + 1);
  }
}

void CaptureReader::endLine(std::string_view text, bool cut) {
  // Blank lines count too, so that numbers match the capture's own lines.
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

// Returns true when input stopped inside a line or character; that unfinished line never reaches
// the sink.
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
