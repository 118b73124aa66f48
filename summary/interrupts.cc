/*
 * Installs a SIGINT handler, through sigaction on POSIX and std::signal on Windows.
 */
#include "summary/interrupts.h"

#include <csignal>

void catchSigint(void (*handler)(int)) {
#ifdef _WIN32
  (void)std::signal(SIGINT, handler);
#else
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
#endif
}
