// The probe's only contact with the operating system's output besides SDL:
// standard output for the report lines, standard error for the run-time
// error report and the heap-use summary. It depends on nothing else of the
// probe. The shipping definitions live in standard_output.cc; the tests link
// a fake in their place that records every call and can inject faults.
#pragma once

#include <cstddef>
#include <string_view>

/// Readies standard output and standard error before anything else opens a
/// file: a write to a pipe whose reader has gone fails with EPIPE instead of
/// killing the process, and a descriptor that is closed at start-up stays
/// unusable for report lines instead of passing to the next file opened.
void prepareStandardOutput();

/// Hands `count` bytes to standard output in one system write. Returns the
/// number of bytes taken (possibly fewer than `count`), or -1 with errno set;
/// EBADF when standard output was closed at start-up.
long writeStandardOutput(const char* bytes, std::size_t count);

/// Waits, for as long as it takes, until standard output can take bytes
/// again after a write failed with EAGAIN (a non-blocking descriptor whose
/// pipe or terminal is full). True when a write may be tried again, which may
/// then fail with the descriptor's own error; false with errno set when the
/// wait itself failed, and always on Windows, whose _write never gives EAGAIN.
bool waitForStandardOutput();

/// Writes `text` whole to standard error with the descriptor call itself, so
/// that no stdio buffer holds it back when the process ends at once; waits
/// out a full non-blocking descriptor, and gives up silently when standard
/// error refuses the text.
void writeStandardError(std::string_view text);
