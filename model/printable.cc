#include "model/printable.h"

namespace {

/// The length of the valid UTF-8 sequence of two to four bytes at the
/// start of `text`; 0 when it does not start with one.
std::size_t utf8Length(std::string_view text) {
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  // The second byte's range rules out overlong forms, surrogates and code
  // points beyond U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t at = 2; at < length; ++at)
    if (byte(at) < 0x80 || byte(at) > 0xBF) return 0;
  return length;
}

void appendEscaped(std::string& shown, unsigned char byte) {
  constexpr char kHex[] = "0123456789abcdef";
  shown += "\\x";
  shown += kHex[byte >> 4];
  shown += kHex[byte & 0xF];
}

}  // namespace

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    if (byte >= 0x80) {
      length = utf8Length(text);
      // U+0080 to U+009F, C2 80 to C2 9F: controls to a terminal as well.
      const bool control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F;
      if (length == 0 || control) {
        length = length == 0 ? 1 : length;
        for (std::size_t at = 0; at < length; ++at) appendEscaped(shown, static_cast<unsigned char>(text[at]));
      } else {
        shown.append(text.substr(0, length));
      }
    } else if (byte < 0x20 || byte == 0x7F) {
      appendEscaped(shown, byte);
    } else {
      shown += text.front();
    }
    text.remove_prefix(length);
  }
  return shown;
}
