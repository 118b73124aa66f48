// The probe's only contact with the operating system's output besides SDL.
// The shipping definitions live in standard_output.cc; the tests link a fake
// in their place that records every call and can inject faults.
#pragma once

#include <cstddef>

/// Readies standard output and standard error before anything else opens a
/// file: a write to a pipe whose reader has gone fails with EPIPE instead of
/// killing the process, and a descriptor that is closed at start-up stays
/// unusable for report lines instead of passing to the next file opened.
void prepareStandardOutput();

/// Hands `count` bytes to standard output in one system write. Returns the
/// number of bytes taken (possibly fewer than `count`), or -1 with errno set;
/// EBADF when standard output was closed at start-up.
long writeStandardOutput(const char* bytes, std::size_t count);
