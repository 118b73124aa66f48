"""One run of a program under measurement, its report lines parsed as they
come: the harness's program run (tests/harness.py) with the report grammar."""

import os

import harness

from .common import parse_line


class Run(harness.ProgramRun):
    """A harness.ProgramRun whose lines are kept as (monotonic arrival, wall
    arrival, ms, ticks, events), a malformed one failing the run
    (BenchError)."""

    def parse(self, text):
        return parse_line(text, self.name)


def cpu_seconds(pid):
    """utime + stime of the whole process, in seconds."""
    with open(f"/proc/{pid}/stat") as text:
        fields = text.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
