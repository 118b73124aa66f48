// Text from outside (file names, a capture's lines, a user's labels) as a
// terminal may be given it.
#pragma once

#include <string>
#include <string_view>

/// `text` as a terminal shows it, without acting on it: valid UTF-8 kept;
/// control bytes (below 0x20, and 0x7F), the C1 controls U+0080 to U+009F
/// and every byte that is not part of valid UTF-8 written as \xNN. Applied
/// twice it gives the same text.
std::string printable(std::string_view text);
