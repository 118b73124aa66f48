// Ctrl-C as pollmeter-summary and pollmeter-sweep take it.
#pragma once

/// Makes `handler` SIGINT's handler. On POSIX it stays for every later
/// signal, and a read or wait that the signal breaks goes on (SA_RESTART);
/// on Windows the C runtime resets it before calling it, so a handler that
/// wants the next signal too sets itself again.
void catchSigint(void (*handler)(int));
