/*
 * Installs one handler for each signal in a per-platform table, and turns a signal's number back
 * into its name.
 */
#include "cli/interrupts.h"

#include <csignal>

#ifdef _WIN32
// Each platform's table must fill kEndRequestCount entries; a missing one would silently become 0.
const int kEndRequests[kEndRequestCount] = {SIGINT, SIGBREAK, SIGTERM};
#else
const int kEndRequests[kEndRequestCount] = {SIGINT, SIGTERM, SIGHUP};
#endif

void catchEndRequests(void (*handler)(int)) {
  for (const int signal : kEndRequests) {
#ifdef _WIN32
    (void)std::signal(signal, handler);
#else
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    // The empty mask lets a different end request interrupt the handler while it runs.
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
#endif
  }
}

const char* endRequestName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef _WIN32
    case SIGBREAK: return "SIGBREAK";
#else
    case SIGHUP: return "SIGHUP";
#endif
    default: return "another signal";
  }
}
