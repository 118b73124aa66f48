"""The command line of bench/run: the stages in order, the table, the docs."""

import argparse
import os
import shutil
import signal
import tempfile
import time

from .common import ROOT, BenchError, log
from .docs import update_docs
from .report import table
from .session import Session
from .stages.cpu import cpu
from .stages.floor import floor
from .stages.heap import heap
from .stages.instructions import instructions
from .stages.queue_depth import plot, queue_depth
from .stages.start_up import start_up
from .stages.system_calls import system_calls


def main(usage):
    """Runs the benchmarks as `usage` (bench/run's own docstring) describes;
    returns the exit status."""
    parser = argparse.ArgumentParser(description=usage.split("\n")[1])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory")
    parser.add_argument("--update-docs", action="store_true",
                        help="write the table and plot into docs/")
    arguments = parser.parse_args()
    if arguments.quick and arguments.update_docs:
        parser.error("--update-docs needs a full run")
    began = time.monotonic()
    load_before = os.getloadavg()
    if load_before[0] >= 0.8 and not arguments.quick:
        log(f"bench/run: load average {load_before[0]:.2f}: the times will measure the load too")
    # SIGTERM and SIGHUP unwind like an error, so that every program started
    # and the X server are stopped on the way out.
    def interrupted(number, _):
        raise BenchError(f"stopped by signal {number}")

    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)
    workdir = tempfile.mkdtemp(prefix="pollmeter-bench-")
    session = None
    try:
        session = Session(arguments, workdir)
        plot_path = os.path.join(session.build, "bench", "drain-by-queue-depth.png")
        for stage in (floor, instructions, queue_depth, lambda s: plot(s, plot_path),
                      system_calls, heap, cpu, start_up):
            stage_began = time.monotonic()
            stage(session)
            log(f"  ({time.monotonic() - stage_began:.0f} s)")
        session.notes.append(f"Drain plot: {plot_path}. Load average before the run: "
                             f"{load_before[0]:.2f}; the run took "
                             f"{time.monotonic() - began:.0f} s.")
        text = table(session)
        print(text, end="")
        if arguments.update_docs:
            update_docs(text, plot_path, "tools/build && bench/run --update-docs", load_before)
    except BenchError as error:
        log(f"bench/run: {error}")
        return 1
    finally:
        if session is not None:
            session.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0
