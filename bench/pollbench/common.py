"""What every part of the benchmarks shares: the failure, the log, the report
line's grammar and the way figures are summarised."""

import re
import select
import statistics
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


def inject(injector, k):
    """Has pollmeter-inject (a Popen with pipes) put K pointer motions into
    its X server, and waits until the server has them all."""
    injector.stdin.write(f"{k}\n".encode())
    injector.stdin.flush()
    ready, _, _ = select.select([injector.stdout], [], [], 30)
    reply = injector.stdout.readline().decode() if ready else ""
    if reply != f"injected {k}\n":
        raise BenchError(f"pollmeter-inject: {reply!r} for {k}")
