#include "probe/standard_output.h"

#include <fcntl.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <poll.h>

#include <csignal>
#include <unistd.h>
#endif

namespace {

/// True when standard output was not an open descriptor at start-up.
bool standardOutputClosed = false;

#ifndef _WIN32
/// Whether `descriptor` was closed, in which case /dev/null now holds its
/// place. A closed 1 or 2 would otherwise be handed to the next file that is
/// opened, such as SDL's display connection, and report lines would go there.
bool holdIfClosed(int descriptor) {
  if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) return false;
  const int placeholder = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (placeholder != -1 && placeholder != descriptor) {
    dup2(placeholder, descriptor);
    close(placeholder);
  }
  return true;
}

/// Blocks until `descriptor` is writable or has an error or hang-up of its
/// own, which the next write then reports; false when poll itself fails.
bool waitWritable(int descriptor) {
  pollfd entry{descriptor, POLLOUT, 0};
  for (;;) {
    if (poll(&entry, 1, -1) > 0) return true;
    if (errno != EINTR) return false;
  }
}
#endif

}  // namespace

void prepareStandardOutput() {
#ifdef _WIN32
  // Binary mode: each line already ends in CR LF, which text mode would turn
  // into CR CR LF. A descriptor that is not open fails here and in every write.
  standardOutputClosed = _setmode(1, _O_BINARY) == -1 && errno == EBADF;
#else
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  standardOutputClosed = holdIfClosed(STDOUT_FILENO);
  // A closed standard error loses the run-time error report; the exit status
  // still tells.
  holdIfClosed(STDERR_FILENO);
#endif
}

long writeStandardOutput(const char* bytes, std::size_t count) {
  if (standardOutputClosed) {
    errno = EBADF;
    return -1;
  }
#ifdef _WIN32
  return _write(1, bytes, static_cast<unsigned>(count));
#else
  return static_cast<long>(::write(STDOUT_FILENO, bytes, count));
#endif
}

bool waitForStandardOutput() {
#ifdef _WIN32
  return false;
#else
  return waitWritable(STDOUT_FILENO);
#endif
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
#ifdef _WIN32
    const int written = _write(2, text.data(), static_cast<unsigned>(text.size()));
#else
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
#endif
    if (written <= 0) {
      if (written < 0 && errno == EINTR) continue;
#ifndef _WIN32
      // A terminal shared with a process that set it non-blocking is full,
      // not gone: the report waits for its reader.
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable(STDERR_FILENO))
        continue;
#endif
      return;  // nowhere left to report to; the exit status still tells
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}
