// Text written into a buffer the caller sized, with no allocation: the probe
// builds its lines this way after start-up, and the report's readers share it.
#pragma once

#include <cstring>
#include <string_view>

/// Copies `text` to `out`, which has room for it; returns the end of the copy.
inline char* appendText(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}
