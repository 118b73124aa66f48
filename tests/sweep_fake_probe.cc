// A stand-in for the probe in the sweep's tests; POLLMETER_FAKE_PROBE, or
// else its one argument, says how it behaves:
//   good      a report line every 20 ms until SIGTERM, then status 0
//   exit101   two lines, a message on standard error, then status 101
//   silent    no line at all; SIGTERM ends it with status 0
//   late      as "good" after a start-up of 1 s, longer than the tests' runs
//   stubborn  lines as "good", but SIGTERM ignored: only SIGKILL ends it
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile std::sig_atomic_t ended = 0;

extern "C" void onTerminate(int) { ended = 1; }

void writeLine(int ticks) {
  // 1 MHz: the line's milliseconds are ticks / 1000.
  (void)std::printf("time: %d.%03dms | sample: %5d | events:  0\n", ticks / 1000, ticks % 1000, ticks);
  (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("POLLMETER_FAKE_PROBE");
  if (mode == nullptr) mode = argc > 1 ? argv[1] : "good";
  if (std::strcmp(mode, "stubborn") == 0) (void)std::signal(SIGTERM, SIG_IGN);
  else (void)std::signal(SIGTERM, onTerminate);

  if (std::strcmp(mode, "exit101") == 0) {
    writeLine(1200);
    writeLine(1300);
    (void)std::fputs("fake probe: giving up\n", stderr);
    return 101;
  }
  if (std::strcmp(mode, "late") == 0) ::usleep(1'000'000);
  for (int pass = 0; ended == 0; ++pass) {
    if (std::strcmp(mode, "silent") != 0) writeLine(1000 + pass % 7 * 100);
    ::usleep(20'000);
  }
  return 0;
}
