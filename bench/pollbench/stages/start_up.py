"""6. Start-up: exec to the first pacing delay, pollmeter-1000 against
pollmeter-baseline-1000, from strace timestamps."""

import os
import re
import statistics

from ..common import BenchError, log, spread


def start_up(session):
    pairs = 1 if session.quick else 7
    log(f"start-up: {pairs} pairs of pollmeter-1000 / baseline-1000")
    ratios, times = [], {"pollmeter-1000": [], "baseline-1000": []}
    for _ in range(pairs):
        pair = {}
        for name in ("pollmeter-1000", "baseline-1000"):
            out = os.path.join(session.workdir, f"startup.{name}")
            run = session.start(name, ["strace", "-f", "--seccomp-bpf", "-qq", "-ttt",
                                       "-e", "trace=execve,clock_nanosleep,nanosleep",
                                       "-o", out])
            try:
                run.wait_line(30)
                run.stop()
            finally:
                run.kill()
            pair[name] = read_start_up(out)
            times[name].append(pair[name])
        ratios.append(pair["pollmeter-1000"] / pair["baseline-1000"])
    ratio = statistics.median(ratios)
    session.row("6. Start-up, exec to the end of the first pass, pollmeter-1000 / "
                f"baseline-1000 ({pairs} pairs; median (min–max))",
                spread(ratios), "about 1", "met" if ratio <= 1.05 else "missed")
    session.notes.append(
        "Exec to the first pacing delay in ms: pollmeter-1000 "
        f"{spread([1000 * t for t in times['pollmeter-1000']], 1)}, baseline-1000 "
        f"{spread([1000 * t for t in times['baseline-1000']], 1)}.")


def read_start_up(path):
    """Seconds from the main thread's execve to its first sleep."""
    executed = None
    with open(path, errors="replace") as text:
        main = None
        for entry in text:
            match = re.match(r"^(\d+)\s+([0-9.]+)\s+([a-z0-9_]+)\(", entry)
            if not match:
                continue
            pid, stamp, name = int(match[1]), float(match[2]), match[3]
            main = pid if main is None else main
            if pid != main:
                continue
            if name == "execve" and executed is None:
                executed = stamp
            elif name in ("clock_nanosleep", "nanosleep") and executed is not None:
                return stamp - executed
    raise BenchError(f"{path}: no execve followed by a sleep in the main thread")
