// A stand-in for the probe in the sweep's tests; POLLMETER_FAKE_PROBE, or
// else its one argument, says how it behaves:
//   good      a report line every 20 ms until SIGTERM, then status 0
//   exit101   two lines, a message on standard error, then status 101
//   silent    no line at all; SIGTERM ends it with status 0
//   late      as "good" after a start-up of 1 s, longer than the tests' runs
//   stubborn  lines as "good", but SIGTERM ignored: only SIGKILL ends it
//   mute      no line at all, and SIGTERM ignored: only SIGKILL ends it
//   wrapper   a shell script that does not exec: a child does what "good"
//             does, this one waits for it and SIGTERM ends it at once
//   orphan    lines as "good", but first a child that ignores SIGTERM,
//             holds standard output and lives on after this one has ended
//   escapee   as "orphan", its child in a session of its own (out of the
//             run's group); it writes its pid to standard error and ends
//             itself after 60 s
// Before its first line it sleeps FAKE_FIRST_LINE_DELAY_MS (ms) while a
// child of its group burns FAKE_BURN_MS ms of CPU time, and waits for that
// child, so that the CPU time is its group's; both 0 when not set.
#include <sys/wait.h>
#include <time.h>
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

/// A child that holds standard output, SIGTERM ignored, for at most
/// `seconds`; in a session of its own when `escape`.
void leaveChild(bool escape, unsigned seconds) {
  if (::fork() != 0) return;
  (void)std::signal(SIGTERM, SIG_IGN);
  if (escape) {
    (void)::setsid();
    (void)std::fprintf(stderr, "%d\n", static_cast<int>(::getpid()));
    (void)std::fflush(stderr);
  }
  ::sleep(seconds);
  std::_Exit(0);
}

/// The whole number of ms in the environment variable `name`; 0 when unset.
long envMs(const char* name) {
  const char* text = std::getenv(name);
  return text == nullptr ? 0 : std::strtol(text, nullptr, 10);
}

/// A child that keeps a CPU busy until it has used `ms` of CPU time; -1
/// when none was started.
pid_t burnInChild(long ms) {
  if (ms <= 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    timespec used{};
    do {
      (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    } while (used.tv_sec * 1000 + used.tv_nsec / 1'000'000 < ms);
    std::_Exit(0);
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("POLLMETER_FAKE_PROBE");
  if (mode == nullptr) mode = argc > 1 ? argv[1] : "good";
  const auto is = [mode](const char* name) { return std::strcmp(mode, name) == 0; };
  if (is("wrapper")) {
    const pid_t probe = ::fork();
    if (probe == 0) {
      (void)::unsetenv("POLLMETER_FAKE_PROBE");
      ::execl(argv[0], argv[0], "good", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    (void)::waitpid(probe, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  if (is("orphan") || is("escapee")) leaveChild(is("escapee"), is("escapee") ? 60 : 3600);
  if (is("stubborn") || is("mute")) (void)std::signal(SIGTERM, SIG_IGN);
  else (void)std::signal(SIGTERM, onTerminate);

  const pid_t burner = burnInChild(envMs("FAKE_BURN_MS"));
  if (const long delay = envMs("FAKE_FIRST_LINE_DELAY_MS"); delay > 0) ::usleep(static_cast<useconds_t>(delay * 1000));
  int status = 0;
  if (burner > 0) (void)::waitpid(burner, &status, 0);

  if (std::strcmp(mode, "exit101") == 0) {
    writeLine(1200);
    writeLine(1300);
    (void)std::fputs("fake probe: giving up\n", stderr);
    return 101;
  }
  if (std::strcmp(mode, "late") == 0) ::usleep(1'000'000);
  for (int pass = 0; ended == 0; ++pass) {
    if (!is("silent") && !is("mute")) writeLine(1000 + pass % 7 * 100);
    ::usleep(20'000);
  }
  return 0;
}
