// pollmeter-stall: makes a probe stall for a while at a fixed period, as a
// recurring stall in SDL's pump would.
//
//   pollmeter-stall stop PID STALL_MS PERIOD_MS
//       stops process PID with SIGSTOP for STALL_MS, then lets it go on with
//       SIGCONT, every PERIOD_MS, until PID has ended;
//   pollmeter-stall spin CPU STALL_MS PERIOD_MS [fifo|nice]
//       pins itself to CPU and spins there for STALL_MS every PERIOD_MS at a
//       higher priority than the probe pinned to the same CPU (SCHED_FIFO 1,
//       the default, or nice -5), until SIGTERM or SIGINT.
//
// The periods are kept on CLOCK_MONOTONIC from the start, so that late
// wake-ups do not add up. At the end it writes "stalls N" to standard output.
// A usage error, or a priority or CPU it is not allowed, ends it with status
// 2, before any stall.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t ended = 0;

extern "C" void onEnd(int) { ended = 1; }

/// Nanoseconds on CLOCK_MONOTONIC.
std::int64_t now() {
  timespec at{};
  (void)clock_gettime(CLOCK_MONOTONIC, &at);
  return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec;
}

/// Sleeps until `deadline` (ns, CLOCK_MONOTONIC); false when a signal that
/// ends the run came first.
bool sleepUntil(std::int64_t deadline) {
  const timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR)
    if (ended != 0) return false;
  return ended == 0;
}

/// A positive whole number of `argument`, or 0 when it is none.
long positive(const char* argument) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(argument, &end, 10);
  return end != argument && *end == '\0' && errno == 0 && value > 0 ? value : 0;
}

int usage() {
  (void)std::fputs(
      "usage: pollmeter-stall stop PID STALL_MS PERIOD_MS\n"
      "       pollmeter-stall spin CPU STALL_MS PERIOD_MS [fifo|nice]\n",
      stderr);
  return 2;
}

/// One stall of `pid`: stopped now, let go on at `until` (ns).
bool stopOnce(pid_t pid, std::int64_t until) {
  if (kill(pid, SIGSTOP) != 0) return false;
  const bool slept = sleepUntil(until);
  // Let go on whatever happened, so that the probe is never left stopped.
  return kill(pid, SIGCONT) == 0 && slept;
}

/// Spins on the CPU until `until` (ns).
void spinUntil(std::int64_t until) {
  while (now() < until && ended == 0) {
  }
}

/// Pins this process to `cpu` and raises it above the probe; the reason it
/// cannot, or empty.
std::string takeCore(long cpu, bool fifo) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu >= CPU_SETSIZE) return "no CPU " + std::to_string(cpu);
  CPU_SET(static_cast<int>(cpu), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) return std::string("sched_setaffinity: ") + std::strerror(errno);
  if (fifo) {
    const sched_param priority{1};
    if (sched_setscheduler(0, SCHED_FIFO, &priority) != 0)
      return std::string("SCHED_FIFO: ") + std::strerror(errno);
  } else if (setpriority(PRIO_PROCESS, 0, -5) != 0) {
    return std::string("nice -5: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) return usage();
  const std::string mode = argv[1];
  const long target = mode == "spin" && std::strcmp(argv[2], "0") == 0 ? 0 : positive(argv[2]);
  const long stallMs = positive(argv[3]);
  const long periodMs = positive(argv[4]);
  const bool stop = mode == "stop";
  if ((!stop && mode != "spin") || (stop && (target == 0 || argc != 5)) || stallMs == 0 || stallMs >= periodMs)
    return usage();
  const std::int64_t stall = std::int64_t{stallMs} * 1'000'000;
  const std::int64_t period = std::int64_t{periodMs} * 1'000'000;
  const std::string priority = argc == 6 ? argv[5] : "fifo";
  if (!stop && (target < 0 || (priority != "fifo" && priority != "nice"))) return usage();

  (void)std::signal(SIGTERM, onEnd);
  (void)std::signal(SIGINT, onEnd);
  if (!stop) {
    const std::string trouble = takeCore(target, priority == "fifo");
    if (!trouble.empty()) {
      (void)std::fprintf(stderr, "pollmeter-stall: %s\n", trouble.c_str());
      return 2;
    }
  }
  const std::int64_t start = now();
  long stalls = 0;
  for (std::int64_t next = start + period; sleepUntil(next); next += period) {
    if (stop && !stopOnce(static_cast<pid_t>(target), next + stall)) break;
    if (!stop) spinUntil(next + stall);
    ++stalls;
  }
  (void)std::printf("stalls %ld\n", stalls);
  return 0;
}
