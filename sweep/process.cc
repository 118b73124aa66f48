/*
 * Words how a process ended; outside Windows, strsignal adds the signal's name.
 */
#include "sweep/process.h"

#include <cstring>

std::string ProcessEnd::describe() const {
  if (exited) return "status " + std::to_string(code);
#ifdef _WIN32
  return "signal " + std::to_string(code);
#else
  return "signal " + std::to_string(code) + " (" + strsignal(code) + ")";
#endif
}
