"""7. One table across the video back ends: the empty drain and the drain
per queued event of pollmeter-1000 on X11 (Xvfb), Wayland (Weston nested in
that Xvfb), SDL's offscreen driver, and the Windows build under Wine on that
Xvfb, with ratios against X11 from the same run."""

import os
import statistics
import subprocess

from harness import Offscreen, Weston, WinePrefix

from ..common import (EVENTS_PER_INJECTION, BenchError, figure_table, fitting_counts, inject, log,
                      start_injector)
from ..runs import Run

# Every back end that bench/run knows, in the table's order.
ALL = ("x11", "wayland", "offscreen", "wine")
LABELS = {"x11": "X11 (Xvfb)", "wayland": "Wayland (Weston nested in Xvfb)",
          "offscreen": "SDL offscreen driver (no display)",
          "wine": "Wine on X11 (Xvfb), not Windows"}
DEPTHS = (100, 1000)


class WindowsRun(Run):
    """A run of a Windows program under Wine (`wrapper`, the launcher): its
    lines end with CR LF, and it is ended as a Windows user ends it."""

    def __init__(self, program, environment, wrapper=(), stderr_path=None):
        super().__init__(program, environment, wrapper, stderr_path, crlf=True)
        self.environment = environment

    def request_end(self):
        """WM_CLOSE to the program's windows, posted by Wine's taskkill
        without /f: the program ends as it does when a Windows user closes
        its window, which SDL turns into a quit."""
        result = subprocess.run(["wine", "taskkill", "/im", self.name], env=self.environment,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if result.returncode != 0:
            raise BenchError(f"{self.name}: taskkill: status {result.returncode}: "
                             f"{result.stdout.decode(errors='replace').strip()}")


def backends(session, names):
    """Measures each back end of `names` in turn; the X11 row, when there,
    is the reference of the ratios."""
    empty_lines, rounds = (2, 1) if session.quick else (15, 5)
    log(f"back ends: pollmeter-1000 on {', '.join(names)}; {empty_lines} empty drains, "
        f"{rounds} round(s) of K in {DEPTHS} where input can be injected")
    for name in names:
        server, program, injectable = None, session.programs["pollmeter-1000"], True
        try:
            if name == "wayland":
                server = Weston(session.server.display, session.workdir)
                # Weston never shows a surface without a buffer, and the probe
                # draws none: no pointer ever enters its window.
                injectable = False
            elif name == "offscreen":
                server, injectable = Offscreen(), False
            elif name == "wine":
                program = os.path.join(session.windows_build, "pollmeter-1000.exe")
                if not os.path.isfile(program):
                    raise BenchError(f"{program} is missing: build it first (tools/build-windows)")
                server = WinePrefix(session.server.display, session.workdir)
            environment = server.environment() if server else session.environment
            # A Windows program's lines end with CR LF.
            run = (Run(program, environment, (server.wine,), crlf=True)
                   if name == "wine" else Run(program, environment))
            session.backends.append((name,) + measure(
                session, run, injectable and environment, name != "wine", empty_lines, rounds))
        finally:
            if server is not None:
                server.close()
    report(session)


def measure(session, run, inject_environment, ends_asked, empty_lines, rounds, per=None):
    """(empty drain ms, {K: (drain ms, events)}) of one back end, K
    injections of the session's kind, each `per` SDL events (by default as
    on SDL 2); with `ends_asked` the run is then asked to end and must end
    with status 0, else it is killed."""
    kind = session.inject_kind
    per = per or EVENTS_PER_INJECTION[kind]
    depth = {}
    injector = None
    try:
        run.wait_line(180 if run.name.endswith(".exe") else 30)
        run.wait_line(5)  # from here on, each line opens a 1000 ms delay
        empty = [ticks for *_, ticks, events in (run.wait_line(5) for _ in range(empty_lines))
                 if events == 0]
        if inject_environment:
            # A Windows program's window names the Wine process, not the
            # launcher: the injector takes the window at the screen's middle.
            injector = start_injector(session, inject_environment,
                                      None if run.name.endswith(".exe") else run.pid())
            # Its aim at the window moves the pointer there: the next drain's.
            inject(injector, 0, kind)
            run.wait_line(5)
            for k in fitting_counts(kind, DEPTHS, 0.8):
                depth[k] = [inject_and_drain(run, injector, k, kind, per) for _ in range(rounds)]
        if ends_asked:
            run.stop()
    finally:
        run.kill()
        if injector is not None:
            injector.stdin.close()
            injector.wait(10)
    if not empty:
        raise BenchError(f"{run.name}: no empty drain among {empty_lines} lines")
    # Ticks per ms from the lines themselves: 1 GHz on Linux, Wine's 10 MHz.
    rate = ticks_per_ms(run)
    return (statistics.median(empty) / rate,
            {k: (statistics.median(t for t, _ in v) / rate, statistics.median(e for _, e in v))
             for k, v in depth.items()})


def ticks_per_ms(run):
    """The counter's ticks per ms, from the lines themselves (1 GHz on Linux,
    Wine's 10 MHz): the median of the lines long enough for their three
    decimals to tell it, else all the lines' ticks over all their ms, since a
    fast back end may never drain for 0.05 ms."""
    rates = [ticks / ms for *_, ms, ticks, _ in run.lines if ms >= 0.05]
    if rates:
        return statistics.median(rates)
    total_ms = sum(ms for *_, ms, _, _ in run.lines)
    if total_ms <= 0:
        raise BenchError(f"{run.name}: no line tells the counter's frequency")
    return sum(ticks for *_, _, ticks, _ in run.lines) / total_ms


def inject_and_drain(run, injector, k, kind, per):
    """(ticks, events) of the drains that took out a burst of K injections
    of `kind`, `per` events each: SDL may leave the rest of a large burst to
    the next passes."""
    inject(injector, k, kind)
    _, _, _, ticks, events = run.wait_line(5)
    for _ in range(3):
        if events >= k * per:
            break
        _, _, _, more_ticks, more_events = run.wait_line(5)
        if more_events == 0:
            break
        ticks, events = ticks + more_ticks, events + more_events
    return ticks, events


def report(session):
    session.row("7. Back ends: empty drain and drain per queued event of pollmeter-1000, "
                "ratios against X11 from the same run", "see the table below",
                "a real answer", "measured")


def backend_table(session):
    """The rows of figure 7, for the report."""
    if not session.backends:
        return []
    reference = next((r for r in session.backends if r[0] == "x11"), None)
    rows = []
    for name, empty, depth in session.backends:
        cells = [f"{empty:.4f}" + (f" ({empty / reference[1]:.2f})" if reference else "")]
        for k in DEPTHS:
            if k not in depth:
                cells.append("no input reaches it" if not depth else
                             f"more {session.inject_kind} than one delay holds")
                continue
            ms, events = depth[k]
            ratio = f" ({ms / reference[2][k][0]:.2f})" if reference and k in reference[2] else ""
            cells.append(f"{ms:.4f}, {events:.0f}, {ms * 1e6 / k:.0f}{ratio}")
        rows.append([LABELS[name]] + cells)
    kind = session.inject_kind
    one = {"motions": "motion", "keys": "key", "buttons": "click", "wheel": "wheel step"}[kind]
    return figure_table(
        f"Back ends (pollmeter-1000; medians; ratios against X11 in brackets; K "
        f"{'pointer motions' if kind == 'motions' else kind} injected through XTest during one delay, and the drain's cost "
        f"per {one} injected: Wine merges motions into one Windows message, as Windows "
        "does, but takes all of them from the X server within the drain):",
        ["back end", "empty drain (ms)",
         *(f"K = {k}: drain (ms), events counted, ns per {one}" for k in DEPTHS)],
        "lr" + "r" * len(DEPTHS), rows)


COLOURS = {"x11": "dark-red", "wayland": "blue", "offscreen": "dark-orange", "wine": "magenta"}


def backend_curves(session):
    """gnuplot plot items for the drain-by-queue-depth plot: for each back end
    that took input its drain by the motions injected (Wine counts fewer
    events than it drains), a dotted level at the empty drain of each other."""
    items = []
    for name, empty, depth in session.backends:
        colour = COLOURS[name]
        if not depth:
            items.append(f"{empty} with lines dashtype 3 lw 2 lc rgb '{colour}' "
                         f"title '{LABELS[name]}: empty queue'")
            continue
        data = os.path.join(session.workdir, f"backend-{name}.dat")
        with open(data, "w") as out:
            for k in DEPTHS:
                out.write(f"{k} {depth[k][0]}\n")
        items.append(f"'{data}' using 1:2 with linespoints pt 5 lw 2 lc rgb '{colour}' "
                     f"title '{LABELS[name]}, by motions injected'")
    return items
