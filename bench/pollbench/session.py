"""The state of one benchmark run: the programs, the display they run on, and
the figures and notes the stages gather for the report."""

import os

from harness import Xvfb

from .common import BenchError, log
from .runs import Run


class Session:
    def __init__(self, arguments, workdir):
        self.quick = arguments.quick
        # What the stages that inject put into the window: a kind of
        # bench/run's --inject and the soak's rate of it a second.
        self.inject_kind, self.inject_rate = arguments.inject
        self.build = os.path.abspath(arguments.build)
        self.workdir = workdir
        self.rows = []    # (figure, result, target, verdict)
        self.notes = []
        self.depth = []   # (K, rounds text, drain ms, ns per event)
        self.drains = []  # (events, ticks, ms) of every line of the queue-depth stage
        self.ticks_per_ms = None
        self.backends = []  # (back end, empty drain ms, {K: (drain ms, events)})
        self.sdls = []  # (SDL, server, p50, p99, {K: drain ms}, p50 ratio, verdict, unfreed blocks)
        # (SDL, input kind, {variant: ns per event}, {variant: (p50 ratio, verdict)},
        # ProcessKeyEvent calls, injections)
        self.ibus = []
        self.windows_build = os.path.abspath(arguments.windows_build)
        self.programs = {}
        for name, relative in [("pollmeter", "pollmeter"), ("pollmeter-500", "pollmeter-500"),
                               ("pollmeter-1000", "pollmeter-1000"),
                               ("baseline", "bench/pollmeter-baseline"),
                               ("baseline-1000", "bench/pollmeter-baseline-1000"),
                               ("inject", "bench/pollmeter-inject")]:
            path = os.path.join(self.build, relative)
            if not os.access(path, os.X_OK):
                raise BenchError(f"{path} is missing: build first (tools/build)")
            self.programs[name] = path
        # The calibration's programs, looked for by its stage only.
        for name, relative in [("sweep", "pollmeter-sweep"), ("summary", "pollmeter-summary"),
                               ("calibration", "bench/pollmeter-calibration"),
                               ("spin", "bench/spin_poll.so")]:
            self.programs[name] = os.path.join(self.build, relative)
        self.server = Xvfb()
        self.environment = self.server.environment()
        # SDL's ALSA back end rescans the sound devices from a thread of its own
        # every five seconds, allocating as it goes, whatever the main loop does;
        # the heap figure is about the loop, so it runs with SDL's dummy audio.
        self.quiet_audio = self.server.environment(SDL_AUDIODRIVER="dummy")

    def require(self, *names):
        """BenchError unless the programs `names` are built."""
        for name in names:
            if not os.path.isfile(self.programs[name]):
                raise BenchError(f"{self.programs[name]} is missing: build first (tools/build)")

    def close(self):
        self.server.close()

    def row(self, figure, result, target, verdict):
        self.rows.append((figure, result, target, verdict))
        log(f"  {figure}: {result} [{verdict}]")

    def start(self, name, wrapper=(), environment=None, stderr_path=None):
        return Run(self.programs[name], environment or self.environment, wrapper, stderr_path)
