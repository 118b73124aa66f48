#include "probe/standard_output.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <unistd.h>
#endif

long writeStandardOutput(const char* bytes, std::size_t count) {
#ifdef _WIN32
  // Binary mode: the line already ends in CR LF, and text mode would add a CR.
  static const int binaryMode = _setmode(1, _O_BINARY);
  (void)binaryMode;
  return _write(1, bytes, static_cast<unsigned>(count));
#else
  return static_cast<long>(::write(STDOUT_FILENO, bytes, count));
#endif
}

void ignoreBrokenPipeSignal() {
#ifndef _WIN32
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}
