"""12. Input with an input method, as a desktop with IBus has it: in the
stage's own Xvfb, a D-Bus session bus of its own (dbus-daemon --session in
the work folder) and a real ibus-daemon on it, pollmeter-sweep runs the
paced pollmeter-500 with each kind of input injected (--inject KIND:RATE),
the variants taking turns: SDL finding no IBus, SDL finding it (its socket
file under XDG_CONFIG_HOME/ibus/bus, as ibus-daemon writes it), and the same
with XMODIFIERS=@im=ibus, so that the X input method (ibus-x11) is IBus's too.
On every SDL that the build names. The figure is the drain per injected
event: the drains of all the variant's lines over the SDL events its
injections make (an input method that swallows keys then shows as a cost,
and the events counted against those made as a loss). dbus-monitor on the private bus counts the input context's
ProcessKeyEvent calls of each sweep, the proof that SDL really asked IBus."""

import glob
import json
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import time

from harness import Xvfb

from ..common import (EVENTS_PER_INJECTION, EVENTS_PER_INJECTION_SDL3, BenchError, figure_table,
                      log, parse_line)
from .sdls import sdls_of_build

# Each kind at a rate that gives a line of pollmeter-500 some 50 to 100
# events: a drain of a full queue, not of one event.
RATES = {"motions": 200, "keys": 50, "buttons": 50, "wheel": 100}
# The three variants: SDL with no IBus to find, with IBus through D-Bus
# (SDL 2's SDL_IBus_ProcessKeyEvent), and with IBus's X input method too.
VARIANTS = ("no-ibus", "ibus", "ibus-xim")
# The paced probe, so that a drain holds the events of its wait; sdl3/ of
# the same name on native SDL 3.
PROBE = "pollmeter-500"
PROCESS_KEY = re.compile(r"^method call .*member=ProcessKeyEvent$", re.MULTILINE)


def tools_missing():
    """The programs this stage needs that are not installed, by name."""
    return [name for name in ("dbus-daemon", "dbus-monitor", "ibus-daemon")
            if shutil.which(name) is None]


class Daemon:
    """A program in a process group of its own, so that what it starts (the
    bus's activated services, ibus-daemon's ibus-x11 and ibus-portal) ends
    with it."""

    def __init__(self, command, environment, output):
        self.process = subprocess.Popen(command, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()


class InputMethod:
    """The private session bus, ibus-daemon on it, and dbus-monitor reading
    the bus, for the X server `display`, all kept in `folder`."""

    def __init__(self, display, folder):
        self.folder = folder
        self.config = os.path.join(folder, "config")
        self.empty_config = os.path.join(folder, "config-without-ibus")
        for path in (self.config, self.empty_config, os.path.join(folder, "cache")):
            os.makedirs(path)
        self.daemons = []
        try:
            self.bus = self.start_bus()
            self.environment = dict(
                os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=self.bus,
                HOME=folder, XDG_CONFIG_HOME=self.config,
                XDG_CACHE_HOME=os.path.join(folder, "cache"),
                # GTK's accessibility bridge would start a bus of its own.
                NO_AT_BRIDGE="1")
            for name in ("IBUS_ADDRESS", "XMODIFIERS", "SDL_IM_MODULE"):
                self.environment.pop(name, None)
            with open(os.path.join(folder, "ibus.log"), "w") as out:
                self.daemons.append(Daemon(
                    ["ibus-daemon", "--xim", "--panel=disable", "--config=disable",
                     "--emoji-extension=disable", "--verbose"], self.environment, out))
            self.socket_file = self.wait_for_socket_file()
        except BaseException:
            self.close()
            raise

    def start_bus(self):
        """The address of a new dbus-daemon --session listening in the folder."""
        bus = Daemon(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                      f"--address=unix:path={os.path.join(self.folder, 'bus')}"],
                     dict(os.environ, NO_AT_BRIDGE="1"), subprocess.PIPE)
        self.daemons.append(bus)
        ready, _, _ = select.select([bus.process.stdout], [], [], 10)
        address = bus.process.stdout.readline().decode().strip() if ready else ""
        if not address:
            raise BenchError("dbus-daemon --session gave no address")
        return address

    def wait_for_socket_file(self):
        """The file in which ibus-daemon gives SDL its address, once written."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            found = glob.glob(os.path.join(self.config, "ibus", "bus", "*"))
            if found:
                with open(found[0]) as text:
                    if "IBUS_ADDRESS=" in text.read():
                        return found[0]
            time.sleep(0.1)
        raise BenchError("ibus-daemon wrote no socket file under XDG_CONFIG_HOME/ibus/bus")

    def monitor(self, path):
        """dbus-monitor of ibus-daemon's own bus, to which SDL connects when
        the session bus has no IBus portal (here, ibus-portal exits at
        once), writing to `path`."""
        with open(self.socket_file) as text:
            address = re.search(r"^IBUS_ADDRESS=(.*)$", text.read(), re.MULTILINE)
        if address is None:
            raise BenchError(f"{self.socket_file}: no IBUS_ADDRESS")
        with open(path, "w") as out:
            return Daemon(["dbus-monitor", "--address", address[1]], self.environment, out)

    def variants(self, count):
        """pollmeter-sweep's --variant options of the first `count` of VARIANTS."""
        options = ["--variant", f"no-ibus:XDG_CONFIG_HOME={self.empty_config},XMODIFIERS=",
                   "--variant", "ibus:XMODIFIERS=",
                   "--variant", "ibus-xim:XMODIFIERS=@im=ibus"]
        return options[:2 * count]

    def close(self):
        for daemon in reversed(self.daemons):
            daemon.close()


def ibus(session):
    """Fills session.ibus with (SDL, kind, {variant: (ns per injected event,
    events counted / made)}, {variant: (ratio, verdict)}, ProcessKeyEvent
    calls, injections in the variants with IBus) for every SDL and kind of
    input."""
    missing = tools_missing()
    if missing:
        session.row("12. Input with IBus", f"skipped: {', '.join(missing)} not installed "
                    "(tools/install-deps)", "a real answer", "n/a")
        return
    rounds, seconds = (1, 1.0) if session.quick else (5, 3.0)
    kinds = ("keys",) if session.quick else tuple(RATES)
    found = sdls_of_build(session.build)
    if session.quick:
        found = found[:1]
    sweep = session.programs["sweep"]
    session.require("sweep")
    log(f"IBus: {PROBE} on {', '.join(name for name, _, _ in found)}, "
        f"{', '.join(f'{k}:{RATES[k]}' for k in kinds)}, variants {', '.join(VARIANTS)} "
        f"taking turns over {rounds} round(s) of {seconds:g} s")
    server = Xvfb()
    folder = os.path.join(session.workdir, "ibus")
    try:
        method = InputMethod(server.display, folder)
        try:
            for index, (name, programs, extra) in enumerate(found):
                # sdls_of_build gives the SDL 3 build's programs, in sdl3/, to native SDL 3.
                native = os.path.dirname(programs["pollmeter-1000"]) != session.build
                program = os.path.join("sdl3", PROBE) if native else PROBE
                for kind in kinds:
                    # Only keys reach IBus: the other kinds are measured
                    # without and with it, in as many rounds as one
                    # comparison needs for an interval.
                    count, kind_rounds = ((len(VARIANTS), rounds) if kind == "keys"
                                          else (2, max(1, rounds - 1)))
                    save = os.path.join(folder, f"sdl{index}-{kind}")
                    command = [sweep, "--program", program, "--inject", f"{kind}:{RATES[kind]}",
                               "--no-default", *method.variants(count), "--rounds", str(kind_rounds),
                               "--seconds", f"{seconds:g}", "--json", "--save", save]
                    table = EVENTS_PER_INJECTION_SDL3 if native else EVENTS_PER_INJECTION
                    session.ibus.append((name, kind) + measure(
                        method, command, dict(method.environment, **extra), save, table[kind]))
        finally:
            method.close()
    finally:
        server.close()
    session.row("12. Input with IBus: drain per injected event of pollmeter-500 by kind, on "
                "every SDL, without IBus, with it through D-Bus and with its XIM as well",
                "see the table below", "a real answer", "measured")


def measure(method, command, environment, save, per):
    """({variant: (ns per injected event, events counted / made)}, {variant:
    (p50 ratio text, verdict)}, ProcessKeyEvent calls seen on the bus,
    injections made in the variants with IBus) of one sweep whose
    injections make `per` SDL events each."""
    monitor_path = save + ".monitor"
    monitor = method.monitor(monitor_path)
    try:
        # The monitor's match rules are in place once it has said hello.
        deadline = time.monotonic() + 5
        while os.path.getsize(monitor_path) == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        result = subprocess.run(command, env=environment, capture_output=True, text=True,
                                timeout=600)
    finally:
        monitor.close()
    if result.returncode != 0:
        raise BenchError(f"pollmeter-sweep: status {result.returncode}: "
                         f"{result.stderr.strip()[-2000:]}")
    data = json.loads(result.stdout)
    # Only the variants that find IBus ask it about keys.
    injected = sum(sum(run["injected"].values()) for run in data["sweep"]["runs"]
                   if run["variant"] != VARIANTS[0])
    with open(monitor_path, errors="replace") as text:
        calls = len(PROCESS_KEY.findall(text.read()))
    made = {}
    for run in data["sweep"]["runs"]:
        made[run["variant"]] = made.get(run["variant"], 0) + per * sum(run["injected"].values())
    per_event = {variant: drain_per_event(captures_of(save, variant), events)
                 for variant, events in made.items()}
    comparisons = {c["other"]: c for c in data["comparisons"]}
    ratios = {}
    for index, capture in enumerate(data["captures"]):
        if index == 0:
            continue
        comparison = comparisons[index]
        text = "-" if comparison["p50_ratio"] is None else (
            f"{comparison['p50_ratio']:.3g} [{comparison['p50_ratio_interval'][0]:.3g}, "
            f"{comparison['p50_ratio_interval'][1]:.3g}]")
        ratios[capture["name"]] = (text, comparison["verdict"])
    return per_event, ratios, calls, injected


def captures_of(save, variant):
    """The captures of `variant`'s runs that pollmeter-sweep --save kept in
    `save`, VARIANT-ROUND.txt (not those of a variant whose name it begins)."""
    name = re.compile(re.escape(variant) + r"-[0-9]+\.txt")
    return [os.path.join(save, entry) for entry in sorted(os.listdir(save)) if name.fullmatch(entry)]


def drain_per_event(captures, made):
    """(ns of drain per event made, events counted / made) of the captures'
    lines, whose injections made `made` SDL events; (None, None) without
    any."""
    drain_ns, counted = 0.0, 0
    for path in captures:
        with open(path) as text:
            lines = [parse_line(line, path) for line in text]
        rates = [ticks / ms for ms, ticks, _ in lines if ms >= 0.05]
        ticks_per_ns = statistics.median(rates) / 1e6 if rates else 1.0
        drain_ns += sum(ticks for _, ticks, _ in lines) / ticks_per_ns
        counted += sum(events for *_, events in lines)
    if not made:
        return None, None
    return drain_ns / made, counted / made


def ibus_table(session):
    """The rows of figure 12, for the report."""
    if not session.ibus:
        return []
    rows = []
    for name, kind, per_event, ratios, calls, injected in session.ibus:
        cells = [f"{per_event[v][0]:.0f} ({per_event[v][1]:.2f})" if v in per_event else "-"
                 for v in VARIANTS]
        rows.append([name, kind, *cells,
                     *(f"{ratios[v][0]}, {ratios[v][1]}" if v in ratios else "not run"
                       for v in VARIANTS[1:]),
                     f"{calls} / {injected}"])
    return figure_table(
        "Input with IBus (pollmeter-500 on X11, each kind injected at its rate, the variants "
        "taking turns; ns of drain per event made: every line's drain over the SDL events of the "
        "variant's injections, and in brackets the events counted over those made; "
        "p50 ratio of the drain against no IBus with its interval from run to run; "
        "ProcessKeyEvent calls on IBus's bus against the injections of the variants with IBus):",
        ["SDL", "input", "ns per event, no IBus", "with IBus (D-Bus)", "with IBus and its XIM",
         "p50 ratio, IBus", "p50 ratio, IBus and XIM", "ProcessKeyEvent calls / injections"],
        "llrrrllr", rows)
