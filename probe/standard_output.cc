#include "probe/standard_output.h"

#include <fcntl.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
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
