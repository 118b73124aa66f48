"""4. Heap: allocations once the loop runs, from the programs' heap summary
when they print one, otherwise from ltrace."""

import os
import re
import shutil
import time

from ..common import BenchError, log


def heap(session):
    short, long = (2.0, 5.0) if session.quick else (3.0, 10.0)
    summaries = {}
    for seconds in (short, long):
        stderr_path = os.path.join(session.workdir, f"heap.{seconds}.err")
        run = session.start("pollmeter", environment=session.quiet_audio, stderr_path=stderr_path)
        try:
            run.wait_line(30)
            run.lines_for(seconds)
            run.stop()
        finally:
            run.kill()
        with open(stderr_path, errors="replace") as text:
            summaries[seconds] = read_heap_summary(text.read())
        if summaries[seconds] is None:
            break
    if all(summaries.get(s) for s in (short, long)):
        grown = summaries[long][0] - summaries[short][0]
        session.row(f"4. Heap blocks allocated by pollmeter in a {long:.0f} s run beyond a "
                    f"{short:.0f} s run (heap summary at exit)",
                    f"{grown} ({summaries[short][0]} / {summaries[long][0]} blocks)",
                    "0", "met" if grown == 0 else "missed")
        return
    if shutil.which("ltrace") is None:
        raise BenchError("no heap summary in the programs' output, and ltrace not installed")
    seconds = 2.0 if session.quick else 6.0
    log(f"heap: no heap summary; ltrace over {seconds:.0f} s of the loop")
    found = {"baseline": ("n/a", "n/a")}
    # ltrace slows SDL's start-up some twentyfold: the smoke run skips the baseline.
    for name in ("pollmeter",) if session.quick else ("pollmeter", "baseline"):
        out = os.path.join(session.workdir, f"ltrace.{name}")
        run = session.start(name, ["ltrace", "-f", "-ttt", "-o", out,
                                   "-e", "malloc+calloc+realloc+free"],
                         environment=session.quiet_audio)
        try:
            pid = run.pid()
            first = run.wait_line(240)[1]
            run.lines_for(seconds)
            last = time.time()
            run.stop(240)
        finally:
            run.kill()
        found[name] = read_ltrace(out, pid, first, last)
    session.row(f"4. Heap calls (malloc, calloc, realloc, free) in {seconds:.0f} s of the "
                "loop after the first line (ltrace, main thread), pollmeter; baseline",
                f"{found['pollmeter'][1]}; {found['baseline'][1]} "
                f"(start-up: {found['pollmeter'][0]}; {found['baseline'][0]})",
                "0", "met" if found["pollmeter"][1] == 0 else "missed")


def read_heap_summary(text):
    """(allocated blocks, bytes) from the 'Heap use at exit:' block, or None."""
    match = re.search(r"^Heap use at exit:\n\s+allocated\s+(\d+) blocks\s+(\d+) bytes$",
                      text, re.MULTILINE)
    return (int(match[1]), int(match[2])) if match else None


def read_ltrace(path, pid, first, last):
    """(calls before the first line, calls from the first line to the stop)
    of the main thread."""
    before = during = 0
    with open(path, errors="replace") as text:
        for entry in text:
            match = re.match(r"^(\d+)\s+([0-9.]+)\s+\S*?(malloc|calloc|realloc|free)\(", entry)
            if not match or int(match[1]) != pid:
                continue
            stamp = float(match[2])
            if stamp < first:
                before += 1
            elif stamp <= last:
                during += 1
    return before, during
