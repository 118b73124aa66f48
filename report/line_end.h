// The end of every report line: the platform's own, so that a capture reads
// as text where it was written.
#pragma once

/// The platform's line end, written after every report line.
#ifdef _WIN32
inline constexpr char kLineEnd[] = "\r\n";
#else
inline constexpr char kLineEnd[] = "\n";
#endif
