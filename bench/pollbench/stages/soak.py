"""S. Soak: pollmeter and pollmeter-1000 side by side, each on a display of
its own, for minutes while an injector moves the pointer in their windows at
a steady rate. Checks the line count, the accounting of every injected
motion, resident memory, the heap at exit and the worst reported drain.

The accounting (docs/benchmarks.md, "Soak"): after start-up and a quiet
lead-in, every event that a line counts in the stretch from the lead-in's
last line to the quiet tail is an injected motion or one of the window's own
events; the lead-in measures the latter, which on a display with nothing
else on it is none.
"""

import os
import re
import select
import statistics
import subprocess
import threading
import time

from harness import Xvfb

from ..common import EVENTS_PER_INJECTION, BenchError, log
from ..runs import Run

TICK = 0.02          # seconds between two injections
LEAD_IN = 3.0        # seconds of lines without injection before the stretch
QUIET_LINES = 3      # lines with no event that end the tail
# Resident memory may move by a few pages (stack, allocator bookkeeping)
# without anything growing.
PAGE_NOISE_KB = 16

HEAP = re.compile(r"^Heap use at exit:\n"
                  r"\s+allocated\s+(\d+) blocks\s+(\d+) bytes\n"
                  r"\s+freed\s+(\d+) blocks\s+(\d+) bytes\n", re.MULTILINE)


def memory_kb(pid):
    """(VmRSS, VmHWM) of `pid` in kB, from /proc/PID/status."""
    found = {}
    with open(f"/proc/{pid}/status") as text:
        for entry in text:
            name, _, value = entry.partition(":")
            if name in ("VmRSS", "VmHWM"):
                found[name] = int(value.split()[0])
    return found["VmRSS"], found["VmHWM"]


def clock(seconds):
    return f"{int(seconds) // 60}:{int(seconds) % 60:02d}"


class Soak:
    """One program on its own Xvfb with its own injector, driven from a
    thread of its own; the figures are left in `result`."""

    def __init__(self, session, name, interval, seconds, memory_at):
        self.name = name
        self.kind, self.rate = session.inject_kind, session.inject_rate
        self.interval = interval      # seconds between two lines
        self.seconds = seconds        # length of the injected stretch
        self.memory_at = memory_at    # seconds into the stretch of the first reading,
                                      # and between two readings after it
        self.stderr_path = os.path.join(session.workdir, f"soak.{name}.err")
        self.server = Xvfb()
        self.run = self.injector = None
        self.error = None
        self.result = None
        try:
            self.run = Run(session.programs[name], self.server.environment(),
                           stderr_path=self.stderr_path)
            self.injector = subprocess.Popen(
                [session.programs["inject"]], env=self.server.environment(),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.run is not None:
            self.run.kill()
        if self.injector is not None and self.injector.poll() is None:
            self.injector.kill()
            self.injector.wait()
        self.server.close()

    def inject(self, count):
        self.injector.stdin.write(f"{self.kind} {count}\n".encode())
        self.injector.stdin.flush()
        ready, _, _ = select.select([self.injector.stdout], [], [], 30)
        reply = self.injector.stdout.readline().decode() if ready else ""
        if reply != f"injected {count}\n":
            raise BenchError(f"pollmeter-inject: {reply!r} for {count}")

    def drive(self):
        """The whole soak of this program; an error is kept for the caller."""
        try:
            self.result = self.measure()
        except BenchError as error:
            self.error = error
        except OSError as error:  # the program ended between two readings of /proc
            self.error = BenchError(f"{self.name}: {error}")

    def measure(self):
        run = self.run
        run.wait_line(30)
        # The injector's aim moves the pointer into the window: with the
        # window's start-up events, before the lead-in.
        self.inject(0)
        run.lines_for(1.0)  # the window's start-up events
        lead_in = sum(events for *_, events in run.lines_for(LEAD_IN))
        first = len(run.lines)
        began = time.monotonic()
        injected = 0
        memory = []  # (seconds into the stretch, VmRSS, VmHWM)
        while True:
            now = time.monotonic() - began
            if now >= self.memory_at * (len(memory) + 1):
                memory.append((now,) + memory_kb(run.pid()))
            if now >= self.seconds:
                break
            # As many as keep the rate since the start, so that a late tick
            # is made up for by the next.
            due = min(int(self.rate * now) - injected, int(self.rate))
            if due > 0:
                self.inject(due)
                injected += due
            while run.next_line(max(0.0, began + now + TICK - time.monotonic())) is not None:
                pass
        quiet = 0
        while quiet < QUIET_LINES:
            quiet = quiet + 1 if run.wait_line(10 + 2 * self.interval)[4] == 0 else 0
        memory.append((time.monotonic() - began,) + memory_kb(run.pid()))
        # Before the stop: the lines it flushes out arrive all at once, and
        # the last may count the quit event.
        stretch = run.lines[first:]
        # From the lead-in's last line, once start-up is well over, to the last.
        lines, span = len(stretch), run.lines[-1][0] - run.lines[first - 1][0]
        run.stop()
        self.injector.stdin.close()
        self.injector.wait(10)
        if self.injector.returncode != 0:
            raise BenchError(f"pollmeter-inject: exit status {self.injector.returncode}")
        with open(self.stderr_path, errors="replace") as text:
            heap = HEAP.search(text.read())
        worst = sorted(stretch, key=lambda line: line[3])[-3:]
        return {
            "lines": lines, "expected": span / self.interval,
            "counted": sum(line[4] for line in stretch),
            "injected": injected * EVENTS_PER_INJECTION[self.kind],
            "lead_in": lead_in, "memory": memory,
            "heap": tuple(int(n) for n in heap.groups()) if heap else None,
            # The three longest, the longest last: (ms, ticks, seconds into the stretch).
            "worst": [(line[2], line[3], line[0] - began) for line in worst],
            "median": statistics.median(line[2] for line in stretch),
        }


def soak(session, minutes=None):
    """Runs the soak for `minutes`, or its short form in a quick run."""
    seconds = 20.0 if minutes is None else 60.0 * minutes
    memory_at = min(60.0, seconds / 3)
    log(f"soak: pollmeter and pollmeter-1000 side by side, {clock(seconds)} (min:s) of "
        f"{session.inject_rate:g} {session.inject_kind} a second each")
    soaks = []
    try:
        for name, interval in (("pollmeter", 0.25), ("pollmeter-1000", 1.0)):
            soaks.append(Soak(session, name, interval, seconds, memory_at))
        threads = [threading.Thread(target=s.drive, daemon=True) for s in soaks]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        for s in soaks:
            s.close()
    for s in soaks:
        if s.error is not None:
            raise s.error
    for s in soaks:
        report(session, s, seconds, memory_at)


def report(session, s, seconds, memory_at):
    r = s.result
    what = f"Soak, {s.name}, {clock(seconds)} of {s.rate:g} {s.kind}/s"
    ratio = r["lines"] / r["expected"]
    session.row(f"S1. {what}: line intervals written / expected (the run's span ÷ "
                f"{1000 * s.interval:.0f} ms); malformed lines",
                f"{r['lines']} / {r['expected']:.1f} ({ratio:.4f}); 0 malformed",
                "about 1; 0", "met" if abs(ratio - 1) <= 0.02 else "missed")
    own = r["counted"] - r["injected"]
    session.row(f"S2. {what}: events the lines counted in the stretch − the injections' events "
                f"(the window's own events; {LEAD_IN:.0f} s lead-in without injection)",
                f"{own} ({r['counted']} counted, {r['injected']} injected; "
                f"lead-in {r['lead_in']})",
                "0", "met" if own == 0 and r["lead_in"] == 0 else "missed")
    memory = r["memory"]
    (_, rss1, hwm1), (_, rss2, hwm2) = memory[0], memory[-1]
    grown = max(rss2 - rss1, hwm2 - hwm1)
    steps = [(t, rss - before) for (_, before, _), (t, rss, _) in zip(memory, memory[1:])
             if rss != before]
    session.row(f"S3. {what}: resident memory from {clock(memory_at)} into the stretch to "
                "the end, VmRSS; VmHWM (kB)",
                f"{rss1} → {rss2}; {hwm1} → {hwm2}" +
                (f"; VmRSS moved in {len(steps)} of {len(memory) - 1} readings, last "
                 f"{steps[-1][1]:+d} kB by {clock(steps[-1][0])}" if steps else ""),
                f"growth ≤ {PAGE_NOISE_KB} kB", "met" if grown <= PAGE_NOISE_KB else "missed")
    if r["heap"] is None:
        session.row(f"S4. {what}: heap at exit", "no heap summary", "allocated = freed",
                    "n/a")
    else:
        blocks, size, freed_blocks, freed_size = r["heap"]
        session.row(f"S4. {what}: heap at exit, allocated − freed (blocks, bytes)",
                    f"{blocks - freed_blocks}, {size - freed_size} "
                    f"({blocks} blocks allocated)",
                    "0, 0", "met" if (blocks, size) == (freed_blocks, freed_size) else "missed")
    ms, ticks, at = r["worst"][-1]
    session.row(f"S5. {what}: worst reported drain of the stretch, and when",
                f"{ms:.3f} ms ({ticks} ticks) at {clock(max(at, 0))}; median {r['median']:.3f} ms",
                "measured", "measured")
    session.notes.append(
        f"Soak, {s.name}: VmRSS (kB) at each reading: "
        + ", ".join(f"{rss} ({clock(t)})" for t, rss, _ in memory)
        + "; the three worst drains: "
        + ", ".join(f"{ms:.3f} ms at {clock(max(at, 0))}" for ms, _, at in reversed(r["worst"]))
        + ".")
