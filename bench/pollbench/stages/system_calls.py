"""3. System calls of the main thread per pass (paced pair) and per poll
(free-running pair), by name, from strace -f; writes to fd 1 per line."""

import os
import re
import shutil

from ..common import BenchError, fmt_counts, log


def system_calls(session):
    if shutil.which("strace") is None:
        raise BenchError("strace not installed")
    log("system calls: strace -f over the paced and the free-running pair")
    counts = {}
    for name, lines in (("pollmeter-1000", 3 if session.quick else 8),
                        ("baseline-1000", 3 if session.quick else 8),
                        ("pollmeter", 4 if session.quick else 12),
                        ("baseline", 4 if session.quick else 12)):
        out = os.path.join(session.workdir, f"strace.{name}")
        run = session.start(name, ["strace", "-f", "-qq", "-o", out])
        try:
            run.wait_line(120)
            for _ in range(lines):
                run.wait_line(30)
            run.stop()
        finally:
            run.kill()
        loop, writes, stretch_lines = read_strace(out)
        if writes != len(run.lines):
            raise BenchError(f"{name}: {writes} writes to fd 1 for {len(run.lines)} lines")
        if stretch_lines < 1:
            raise BenchError(f"strace of {name}: no stretch between two report lines")
        counts[name] = (loop, stretch_lines, writes, len(run.lines))

    def per(name, unit):
        loop, stretch_lines, *_ = counts[name]
        divisor = stretch_lines if unit is None else loop.get(unit, 0)
        return {k: v / divisor for k, v in loop.items()} if divisor else {}

    paced_probe, paced_base = per("pollmeter-1000", None), per("baseline-1000", None)
    extra_paced = {k: v - paced_base.get(k, 0) for k, v in paced_probe.items()
                   if v - paced_base.get(k, 0) > 1e-9}
    session.row("3a. System calls per pass beyond the baseline's (main thread, paced pair, "
                "between the first and last line)",
                f"{sum(extra_paced.values()):.2f}" +
                (f" ({fmt_counts(extra_paced)})" if extra_paced else ""),
                "0", "met" if not extra_paced else "missed")
    session.notes.append("Main-thread system calls per pass, pollmeter-1000: " +
                         fmt_counts(paced_probe) + "; pollmeter-baseline-1000: " +
                         fmt_counts(paced_base) + ".")
    free_probe, free_base = per("pollmeter", "poll"), per("baseline", "poll")
    extra_free = {k: v - free_base.get(k, 0) for k, v in free_probe.items()
                  if v - free_base.get(k, 0) > 0.01 or k not in free_base}
    session.row("3b. System calls per poll(2) beyond the baseline's (main thread, "
                "free-running pair)",
                "none" if not extra_free else fmt_counts(extra_free),
                "none", "met" if not extra_free else "missed")
    session.notes.append("Main-thread system calls per poll(2), pollmeter: " +
                         fmt_counts(free_probe) + "; pollmeter-baseline: " +
                         fmt_counts(free_base) + ".")
    write_counts = [f"{n} {counts[n][2]}/{counts[n][3]}" for n in counts]
    exact = all(counts[n][2] == counts[n][3] for n in counts)
    session.row("3c. write(2) calls to fd 1 per report line (writes/lines)",
                ", ".join(write_counts), "1 each", "met" if exact else "missed")


SYSCALL = re.compile(r"^(\d+)\s+(?:[0-9.]+\s+)?([a-z0-9_]+)\((.*)")


def read_strace(path):
    """The main thread's system calls by name between its third and its last
    write to fd 1 before SIGTERM (the last excluded), the writes to fd 1 of
    all threads over the whole run, and the number of line intervals in that
    stretch."""
    writes = 0
    mine = []  # the main thread's calls up to SIGTERM: (name, to fd 1)
    main = None
    stopped = False
    with open(path, errors="replace") as text:
        for entry in text:
            match = SYSCALL.match(entry)
            if not match:
                # What follows the SIGTERM is the shut-down, not the loop.
                if main is not None and re.match(rf"^{main}\s+--- SIGTERM", entry):
                    stopped = True
                continue
            pid, name, to_one = int(match[1]), match[2], match[3].startswith("1,")
            main = pid if main is None else main
            writes += name == "write" and to_one
            if pid == main and not stopped:
                mine.append((name, to_one))
    marks = [i for i, (name, to_one) in enumerate(mine) if name == "write" and to_one]
    # The first lines may still share their passes with start-up stragglers.
    marks = marks[2:] if len(marks) >= 4 else marks
    loop = {}
    if len(marks) >= 2:
        for name, _ in mine[marks[0]:marks[-1]]:
            loop[name] = loop.get(name, 0) + 1
    return loop, writes, max(len(marks) - 1, 0)
