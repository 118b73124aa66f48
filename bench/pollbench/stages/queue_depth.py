"""2. Drain by queue depth: pollmeter-1000 with K pointer motions injected
through XTest during each delay, and the plot of it."""

import os
import shutil
import statistics
import subprocess

from ..common import (EVENTS_PER_INJECTION, BenchError, fitting_counts, inject, log,
                      start_injector)
from .backends import backend_curves


def queue_depth(session):
    kind = session.inject_kind
    # Within one delay of 1000 ms, less the injector's own time.
    counts = fitting_counts(kind, [0, 10, 100, 1000, 10000], 0.8)
    per = EVENTS_PER_INJECTION[kind]
    rounds = 1 if session.quick else 7
    log(f"queue depth: pollmeter-1000, K {kind} in {counts}, {rounds} rounds each")
    run = session.start("pollmeter-1000")
    injector = None
    results = {k: [] for k in counts}
    split = {k: 0 for k in counts}  # rounds drained over more than one pass
    late = {k: 0 for k in counts}   # the injection outlasted the delay
    lost = {k: 0 for k in counts}   # the counts did not add up to K
    try:
        run.wait_line(30)
        run.wait_line(5)  # from here on, each line opens a 1000 ms delay
        injector = start_injector(session, session.environment, run.pid())
        # Its aim at the window moves the pointer there: the next drain's.
        inject(injector, 0, kind)
        run.wait_line(5)
        for k in [k for k in counts for _ in range(rounds)]:
            inject(injector, k, kind)
            # A line already waiting means the delay ended before the
            # events were all in: that drain did not see the whole batch.
            if run.line_pending():
                late[k] += 1
                run.wait_line(5)
                run.wait_line(5)
                continue
            _, _, ms, ticks, events = run.wait_line(5)
            # SDL's drain ends with what the first event pump of the pass
            # collected; the rest of a large burst is left to the next
            # passes, whose drains then add up to the cost of the burst.
            passes = 1
            while events < k * per and passes < 4:
                _, _, more_ms, more_ticks, more_events = run.wait_line(5)
                if more_events == 0:
                    break
                ms, ticks, events = ms + more_ms, ticks + more_ticks, events + more_events
                passes += 1
            if events != k * per:
                lost[k] += 1
                continue
            results[k].append((ms, ticks, events))
            split[k] += passes > 1
        run.stop()
    finally:
        run.kill()
        session.drains = [(events, ticks, ms) for _, _, ms, ticks, events in run.lines]
        if injector is not None:
            injector.stdin.close()
            injector.wait(10)
    if injector is None or injector.returncode != 0:
        raise BenchError(f"pollmeter-inject: exit status {injector.returncode}")

    # The counter's ticks per ms, from the lines whose milliseconds carry
    # enough digits; the ticks then give the drain to the nanosecond.
    rates = [t / ms for _, t, ms in session.drains if ms >= 0.1]
    ticks_per_ms = statistics.median(rates) if rates else None
    for k in counts:
        rounds_text = (f"{len(results[k]) - split[k]} + {split[k]} of "
                       f"{len(results[k]) + late[k] + lost[k]}")
        if not results[k]:
            session.depth.append((k, rounds_text, None, None))
        else:
            drains = [t / ticks_per_ms if ticks_per_ms else ms for ms, t, _ in results[k]]
            session.depth.append((k, rounds_text, statistics.median(drains),
                                  statistics.median(d * 1e6 / (k * per) for d in drains)
                                  if k else None))
        if late[k] or lost[k]:
            session.notes.append(f"K = {k}: {late[k] + lost[k]} round(s) left out: "
                                 f"{late[k]} where the injection outlasted the delay, "
                                 f"{lost[k]} where the counts did not add up to K's events.")
    session.ticks_per_ms = ticks_per_ms
    if kind != "motions":
        session.notes.append(f"Figure 2: K {kind}, {per} SDL event(s) each.")
    session.row("2. Drain by queue depth (pollmeter-1000, "
                f"{rounds} rounds per K)", "see the table below", "a real answer", "measured")


def plot(session, path):
    if shutil.which("gnuplot") is None:
        raise BenchError("gnuplot not installed")
    data = os.path.join(session.workdir, "depth.dat")
    with open(data, "w") as out:
        for k, _, ms, _ in session.depth:
            if k and ms:
                out.write(f"{k} {ms}\n")
    every = os.path.join(session.workdir, "drains.dat")
    with open(every, "w") as out:
        rate = session.ticks_per_ms
        for events, ticks, ms in session.drains:
            if events > 0:
                out.write(f"{events} {ticks / rate if rate else ms}\n")
    floor = next((ms for k, _, ms, _ in session.depth if k == 0 and ms), None)
    script = [
        "set terminal pngcairo size 800,500",
        f"set output '{path}'",
        "set logscale xy",
        "set xrange [1:100000]",
        "set grid",
        "set key top left Left reverse",
        "set xlabel 'events drained (pointer motions injected during one delay)'",
        "set ylabel 'drain (ms)'",
        "set title 'pollmeter-1000: drain time by queue depth (median of rounds)'",
    ]
    plots = [f"'{every}' using 1:2 with points pt 6 lc rgb 'gray50' title 'every drain "
             "(by the events it counted)'"]
    if any(k and ms for k, _, ms, _ in session.depth):
        plots.append(f"'{data}' using 1:2 with linespoints pt 7 lw 2 "
                     "title 'median of the rounds'")
    if floor:
        plots.append(f"{floor} with lines dashtype 2 title 'empty queue'")
    plots += backend_curves(session)
    script.append("plot " + ", ".join(plots))
    subprocess.run(["gnuplot"], input="\n".join(script).encode(), check=True)
