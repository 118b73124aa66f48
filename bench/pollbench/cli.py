"""The command line of bench/run: the stages in order, the table, the docs."""

import argparse
import os
import shutil
import signal
import tempfile
import time

from .common import ROOT, BenchError, log, parse_injection
from .docs import update_docs
from .report import table
from .session import Session
from .stages.calibration import Options as CalibrationOptions, calibration
from .stages.backends import ALL as ALL_BACKENDS, backends
from .stages.cpu import cpu
from .stages.floor import floor
from .stages.heap import heap
from .stages.ibus import ibus
from .stages.instructions import instructions
from .stages.queue_depth import plot, queue_depth
from .stages.sdls import SERVERS as SDL_SERVERS, sdls
from .stages.soak import soak
from .stages.start_up import start_up
from .stages.system_calls import system_calls

# The real sweeps' shape (rounds, seconds of each run) in a full calibration:
# the defaults that the simulated sweeps recommend for pollmeter-sweep.
CALIBRATION_SHAPE = (20, 2.0)


def main(usage):
    """Runs the benchmarks as `usage` (bench/run's own docstring) describes;
    returns the exit status."""
    parser = argparse.ArgumentParser(description=usage.split("\n")[1])
    parser.add_argument("--quick", action="store_true", help="short smoke run")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory")
    parser.add_argument("--update-docs", action="store_true",
                        help="write the table and plot into docs/")
    parser.add_argument("--soak", type=float, metavar="MINUTES",
                        help="only the soak, for MINUTES of injected input")
    parser.add_argument("--backends", metavar="NAMES",
                        help="only the table of back ends, for these (comma-separated, of "
                             f"{','.join(ALL_BACKENDS)})")
    parser.add_argument("--sdls", action="store_true",
                        help="only the table of the SDLs the build names (figure 10)")
    parser.add_argument("--inject", default="motions:1000", metavar="KIND[:RATE]",
                        help="the input of the stages that inject: motions, keys, buttons or "
                             "wheel, and the soak's rate of it a second (default motions:1000)")
    parser.add_argument("--ibus", action="store_true",
                        help="only the table of input with and without IBus (figure 12)")
    parser.add_argument("--calibration", action="store_true",
                        help="only the calibration of the sweep's verdicts (figure 11)")
    parser.add_argument("--calibration-sweeps", type=int, metavar="N",
                        help="real idle A/A sweeps of each design (default 20, or 1 with --quick)")
    parser.add_argument("--calibration-varying-sweeps", type=int, metavar="N",
                        help="real A/A sweeps of each design beside each changing load: every "
                             "core busy in spells, a second sweep (default as many as "
                             "--calibration-sweeps)")
    parser.add_argument("--calibration-effect-sweeps", type=int, metavar="N",
                        help="real sweeps of the known slowdown of each design and load "
                             "(default as many as --calibration-sweeps)")
    parser.add_argument("--calibration-environment-sweeps", type=int, metavar="N",
                        help="A/As of the environment's size, the probe run directly (default "
                             "as many as --calibration-sweeps)")
    parser.add_argument("--calibration-env-bytes", type=int, default=2000, metavar="BYTES",
                        help="what the large environment has beyond the small one (default 2000)")
    parser.add_argument("--calibration-rounds", type=int, metavar="N",
                        help=f"rounds of each real sweep (default {CALIBRATION_SHAPE[0]}, or 1 "
                             "with --quick)")
    parser.add_argument("--calibration-seconds", type=float, metavar="S",
                        help=f"seconds of each run (default {CALIBRATION_SHAPE[1]:g}, or 1 with "
                             "--quick)")
    parser.add_argument("--calibration-real-only", action="store_true",
                        help="the calibration's real sweeps without the simulation (which "
                             "takes a few minutes of one core)")
    parser.add_argument("--spin-ns", type=int, metavar="NS",
                        help="the known slowdown, ns a poll (default a tenth of pollmeter's "
                             "empty drain, measured first)")
    parser.add_argument("--windows-build", default=os.path.join(ROOT, "build-windows"),
                        help="Windows build directory, for the Wine back end")
    arguments = parser.parse_args()
    try:
        arguments.inject = parse_injection(arguments.inject)
    except ValueError as error:
        parser.error(str(error))
    if arguments.quick and arguments.update_docs:
        parser.error("--update-docs needs a full run")
    if arguments.soak is not None and (arguments.quick or arguments.update_docs):
        parser.error("--soak runs alone")
    if arguments.soak is not None and arguments.soak <= 0:
        parser.error("--soak needs a positive number of minutes")
    only_backends = None
    if arguments.backends is not None:
        only_backends = arguments.backends.split(",")
        if any(name not in ALL_BACKENDS for name in only_backends) or arguments.soak is not None:
            parser.error(f"--backends takes names of {','.join(ALL_BACKENDS)} and no --soak")
        if arguments.update_docs:
            parser.error("--update-docs needs a full run")
    if arguments.sdls and (arguments.update_docs or arguments.soak is not None
                           or only_backends is not None):
        parser.error("--sdls runs alone, without --update-docs")
    if arguments.ibus and (arguments.update_docs or arguments.soak is not None
                           or only_backends is not None or arguments.sdls):
        parser.error("--ibus runs alone, without --update-docs")
    if arguments.calibration and (arguments.update_docs or arguments.soak is not None
                                  or only_backends is not None or arguments.sdls):
        parser.error("--calibration runs alone, without --update-docs")
    sizes = (arguments.calibration_sweeps, arguments.calibration_rounds,
             arguments.calibration_seconds)
    more_sizes = (arguments.calibration_effect_sweeps, arguments.calibration_varying_sweeps,
                  arguments.calibration_environment_sweeps)
    if (any(size is not None and size <= 0 for size in sizes + more_sizes)
            or arguments.calibration_env_bytes <= 0
            or (arguments.spin_ns is not None and arguments.spin_ns < 0)):
        parser.error("the calibration's sizes must be positive, the spin not negative")
    quick_sizes = (1, 1, 1.0)
    full_sizes = (20,) + CALIBRATION_SHAPE
    calibration_options = CalibrationOptions(
        *(given if given is not None else default for given, default
          in zip(sizes, quick_sizes if arguments.quick else full_sizes)), arguments.spin_ns,
        not arguments.calibration_real_only, *more_sizes, arguments.calibration_env_bytes)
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
        # The Windows build is measured when there is one; the smoke run
        # leaves it out, since tools/test builds it meanwhile, and runs it
        # with --backends wine once it is built.
        linux_backends = [name for name in ALL_BACKENDS if name != "wine"]
        with_wine = (not arguments.quick and os.path.isfile(
            os.path.join(session.windows_build, "pollmeter-1000.exe")))
        all_backends = linux_backends + (["wine"] if with_wine else [])
        if not with_wine and not arguments.quick:
            session.notes.append(f"Wine: not measured, no Windows build in {session.windows_build} "
                                 "(tools/build-windows).")
        sdl_servers = SDL_SERVERS + (("wine",) if with_wine else ())
        stages = (floor, instructions, queue_depth, lambda s: backends(s, all_backends),
                  lambda s: plot(s, plot_path), system_calls, heap, cpu, start_up,
                  lambda s: sdls(s, sdl_servers), ibus)
        calibration_output = os.path.join(session.build, "bench", "calibration.md")
        calibrate = lambda s: calibration(s, calibration_options, calibration_output)
        # The smoke run ends with the short forms of the calibration and the soak.
        if arguments.quick:
            stages += (calibrate, soak)
        if arguments.soak is not None:
            stages = (lambda s: soak(s, arguments.soak),)
        if only_backends is not None:
            stages = (lambda s: backends(s, only_backends),)
            # The smoke run's Wine part, of the SDL stage as well.
            if arguments.quick and "wine" in only_backends:
                stages += (lambda s: sdls(s, ("wine",)),)
        if arguments.sdls:
            stages = (lambda s: sdls(s, sdl_servers),)
        if arguments.ibus:
            stages = (ibus,)
        if arguments.calibration:
            stages = (calibrate,)
        for stage in stages:
            stage_began = time.monotonic()
            stage(session)
            log(f"  ({time.monotonic() - stage_began:.0f} s)")
        if only_backends is not None or arguments.sdls or arguments.ibus or arguments.calibration:
            session.notes.append(f"Load average before the run: {load_before[0]:.2f}; the "
                                 f"run took {time.monotonic() - began:.0f} s.")
        elif arguments.soak is None:
            session.notes.append(f"Drain plot: {plot_path}. Load average before the run: "
                                 f"{load_before[0]:.2f}; the run took "
                                 f"{time.monotonic() - began:.0f} s.")
        else:
            load_after = os.getloadavg()
            session.notes.append(
                f"Run on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} (the end), "
                f"{os.cpu_count()} cores, with `bench/run --soak {arguments.soak:g}`; load "
                f"average (1 / 5 / 15 min) before {load_before[0]:.2f} / {load_before[1]:.2f} "
                f"/ {load_before[2]:.2f}, after {load_after[0]:.2f} / {load_after[1]:.2f} / "
                f"{load_after[2]:.2f}; the run took {time.monotonic() - began:.0f} s.")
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
