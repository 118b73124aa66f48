"""What every part of the benchmarks shares: the failure, the log, the report
line's grammar and the way figures are summarised."""

import re
import select
import statistics
import subprocess
import sys

import harness

ROOT = harness.ROOT

# The report line, as tests/report_grammar.h states it: three decimals, ticks
# and count right-aligned in fields of 5 and 3 that grow but never pad a
# number that fills them.
LINE = re.compile(
    r"time: (-?(?:0|[1-9][0-9]*)\.[0-9]{3})ms \| sample: ( *(?:0|-?[1-9][0-9]*))"
    r" \| events:( *(?:0|-?[1-9][0-9]*))\n")


# Something did not run or printed what it must not: the run fails. The
# harness's own failures (a server, a prefix, a run) are the same.
BenchError = harness.HarnessError


def log(text):
    print(text, file=sys.stderr, flush=True)


def parse_line(text, program):
    """(milliseconds, ticks, events) of one report line; BenchError if malformed."""
    match = LINE.fullmatch(text)

    def fills(field, width):
        return len(field) == width or (len(field) > width and not field.startswith(" "))

    if not match or not fills(match[2], 5) or not fills(match[3], 3):
        raise BenchError(f"{program}: malformed report line {text!r}")
    return float(match[1]), int(match[2]), int(match[3])


def spread(values, digits=3):
    """'median (min–max)' of `values`."""
    if not values:
        return "n/a"
    return (f"{statistics.median(values):.{digits}f} "
            f"({min(values):.{digits}f}–{max(values):.{digits}f})")


def fmt_counts(counts):
    return ", ".join(f"{k} {v:.2f}" for k, v in sorted(counts.items(), key=lambda x: -x[1]))


def table_row(cells):
    """One row of a report table: its cells between bars."""
    return "| " + " | ".join(str(cell) for cell in cells) + " |"


def figure_table(caption, heads, aligns, rows):
    """The lines of a figure's table in the report: a blank line, the caption,
    a blank line, the head and the rows. `aligns` has a letter a column, l
    (left) or r (right)."""
    rule = "|" + "".join({"l": "---|", "r": "---:|"}[align] for align in aligns)
    return ["", caption, "", table_row(heads), rule] + [table_row(row) for row in rows]


# The SDL events of one injection of each kind (sweep/inject.h's
# eventsPerInjection): SDL 2 and sdl2-compat turn a key into a key-down, a
# text-input and a key-up; native SDL 3 starts no text input.
EVENTS_PER_INJECTION = {"motions": 1, "keys": 3, "buttons": 2, "wheel": 1}
EVENTS_PER_INJECTION_SDL3 = dict(EVENTS_PER_INJECTION, keys=2)
# The most keys a second (sweep/inject.h's kMostKeysPerSecond): each press
# waits 3 ms in the server.
MOST_KEYS_PER_SECOND = 300


def parse_injection(text):
    """(kind, rate a second) of bench/run's --inject KIND[:RATE]; ValueError
    when it is not one. The rate defaults to 1000 (at most 300 for keys)."""
    kind, _, rate = text.partition(":")
    if kind not in EVENTS_PER_INJECTION:
        raise ValueError(f"--inject {text}: KIND is one of {', '.join(EVENTS_PER_INJECTION)}")
    most = MOST_KEYS_PER_SECOND if kind == "keys" else 1e6
    value = float(rate) if rate else min(1000.0, most)
    if not 0 < value <= most:
        raise ValueError(f"--inject {text}: RATE in (0, {most:g}] a second")
    return kind, value


def fitting_counts(kind, counts, seconds):
    """The counts of `counts` whose injections fit in `seconds`: keys take
    3 ms each in the server, the other kinds no time to speak of."""
    return [k for k in counts if kind != "keys" or k / MOST_KEYS_PER_SECOND < seconds]


def start_injector(session, environment, pid=None):
    """pollmeter-inject (a Popen with pipes) for the window of `pid`, or the
    one at the screen's middle."""
    return subprocess.Popen([session.programs["inject"]] + ([str(pid)] if pid else []),
                            env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)


def inject(injector, k, kind="motions"):
    """Has pollmeter-inject (a Popen with pipes) make K injections of `kind`
    into its window, and waits until the server has them all."""
    injector.stdin.write(f"{kind} {k}\n".encode())
    injector.stdin.flush()
    ready, _, _ = select.select([injector.stdout], [], [], 30)
    reply = injector.stdout.readline().decode() if ready else ""
    if reply != f"injected {k}\n":
        raise BenchError(f"pollmeter-inject: {reply!r} for {k}")
