// The signals that ask pollmeter-summary and pollmeter-sweep to end early,
// as they take them.
#pragma once

/// The signals that ask a program to end early: SIGINT (Ctrl-C), SIGTERM
/// and, on POSIX, SIGHUP (the terminal gone); on Windows SIGINT, SIGBREAK
/// (Ctrl-Break) and SIGTERM.
inline constexpr int kEndRequestCount = 3;
extern const int kEndRequests[kEndRequestCount];

/// Makes `handler` the handler of each of kEndRequests, called with the
/// signal's number. On POSIX it stays for every later signal, and a read or
/// wait that the signal breaks goes on (SA_RESTART); on Windows the C
/// runtime resets it before calling it, so a handler that wants the next
/// signal too sets itself again.
void catchEndRequests(void (*handler)(int));

/// "SIGINT", "SIGTERM" and the like for one of kEndRequests; "another
/// signal" for any other.
const char* endRequestName(int signal);
