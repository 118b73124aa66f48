// The probe's only contact with the operating system's output besides SDL.
// The shipping definitions live in standard_output.cc; the tests link a fake
// in their place that records every call and can inject faults.
#pragma once

#include <cstddef>

/// Hands `count` bytes to standard output in one system write. Returns the
/// number of bytes taken (possibly fewer than `count`), or -1 with errno set.
long writeStandardOutput(const char* bytes, std::size_t count);

/// Makes a write to a pipe whose reader has gone fail with EPIPE instead of
/// killing the process with SIGPIPE. No effect where there is no SIGPIPE.
void ignoreBrokenPipeSignal();
