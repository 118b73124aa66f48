"""11. Calibration of the sweep's verdicts: real sweeps, then simulated ones.
Real: pollmeter-sweep with two identical variants (A/A) and with a known
slowdown (bench/spin_poll.so preloaded into the probe, which spins before
every SDL_PollEvent call), in each design the sweep offers (shuffled, pinned
to one CPU, and duets when it has --duet), idle, with every core busy in
spells of 1 to 8 s, and beside a second sweep of the same cadence; the
verdicts counted with their Wilson intervals. Beside them, an A/A of two
environment sizes alone: the probe run directly, a small and a large
environment in turn, the runs compared by pollmeter-summary.

The real idle A/A runs' captures give the model's figures back (fit): the
run-level states, the spread of runs and lines, the hitches, and each run's
cost beyond its seconds; the simulation (pollmeter-calibration) is then
drawn from that fit, on the sweep's schedule beside loads along its clock."""

import contextlib
import glob
import json
import math
import os
import random
import statistics
import subprocess
import threading
import time

import harness

from ..common import BenchError, log, parse_line

# A hitch: a line this many times its run's tenth fastest (p10) or more.
HITCH = 3.0
# Two states are told apart when the sorted runs' p50s jump by this factor.
STATE_GAP = 1.08


def nearest_rank(ordered, q):
    """The nearest-rank quantile q in (0, 1] of ascending, non-empty `ordered`."""
    return ordered[min(len(ordered), max(1, math.ceil(q * len(ordered)))) - 1]


def wilson(hits, trials):
    """(lower, upper) of the Wilson 95 % interval of hits / trials."""
    if trials == 0:
        return 0.0, 1.0
    z = 1.959963984540054
    p = hits / trials
    centre = (p + z * z / (2 * trials)) / (1 + z * z / trials)
    half = z / (1 + z * z / trials) * math.sqrt(p * (1 - p) / trials + z * z / (4 * trials ** 2))
    return max(0.0, centre - half), min(1.0, centre + half)


def rate_text(hits, trials):
    lower, upper = wilson(hits, trials)
    return f"{hits}/{trials} ({100 * lower:.0f}–{100 * upper:.0f} %)"


def run_lines(path):
    """The drain ticks of the empty drains of one saved capture."""
    with open(path) as text:
        return [ticks for _, ticks, events in (parse_line(line, path) for line in text)
                if events == 0]


# The loads beside the real sweeps: none, every core busy in spells (all
# on, then all off, each spell 1 to 8 s, so that load changes between runs
# and within them), and a second sweep of the same cadence beside this one.
IDLE, SPELLS, NEIGHBOUR = "idle", "all cores in spells", "beside a second sweep"
LOADS = (IDLE, SPELLS, NEIGHBOUR)
# The seed of the spells: every calibration switches alike.
SPELL_SEED = 25

# The designs of pollmeter-sweep measured: its default (each round's order
# shuffled), the probe pinned to one CPU, and duets (two runs at once on two
# cores), when the sweep has them.
SHUFFLED, PINNED, DUET = "shuffled", "pinned", "duet"
DESIGNS = (SHUFFLED, PINNED, DUET)

# The verdicts that claim no difference; every other word reads as one.
NEUTRAL = ("same_within_threshold", "inconclusive", "-")


def spin_loop():
    return subprocess.Popen(["sh", "-c", "while :; do :; done"])


class Spells:
    """`loops` busy loops switched on and off together by `step()` at
    seeded random spells of 1 to 8 s, from off."""

    def __init__(self, loops, seed=SPELL_SEED):
        self.random = random.Random(seed)
        self.count = loops
        self.loops = []
        self.switch_at = time.monotonic() + self.random.uniform(1, 8)

    def step(self):
        """Switches the loops if their spell is over; the seconds until the next switch."""
        now = time.monotonic()
        if now >= self.switch_at:
            if self.loops:
                self.stop()
            else:
                self.loops = [spin_loop() for _ in range(self.count)]
            self.switch_at = now + self.random.uniform(1, 8)
        return max(0.0, self.switch_at - now)

    def stop(self):
        for loop in self.loops:
            harness.stop(loop)
        self.loops = []


@contextlib.contextmanager
def spells_beside():
    """Every core's busy loop in spells, switched by a thread of its own,
    while the block runs."""
    spells, done = Spells(os.cpu_count() or 1), threading.Event()

    def switch():
        while not done.wait(spells.step()):
            pass

    thread = threading.Thread(target=switch, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        spells.stop()


@contextlib.contextmanager
def neighbour_beside(session, seconds, folder):
    """A second pollmeter-sweep, A/A of the same run length (the same
    cadence), running while the block runs; stopped by SIGTERM at its end,
    which the sweep takes as a user's Ctrl-C."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "neighbour.log"), "w") as output:
        neighbour = subprocess.Popen(
            [session.programs["sweep"], "--program", session.programs["pollmeter"], "--no-default",
             "--rounds", "1000", "--seconds", f"{seconds:g}", "--variant", "a:POLLMETER_TWIN=0",
             "--variant", "b:POLLMETER_TWIN=1"],
            env=session.environment, stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    try:
        yield
    finally:
        harness.stop(neighbour, grace=30)


@contextlib.contextmanager
def load_beside(session, load, seconds, folder):
    """`load` (of LOADS) kept up while the block runs."""
    if load == IDLE:
        yield
    elif load == SPELLS:
        with spells_beside():
            yield
    else:
        with neighbour_beside(session, seconds, folder):
            yield


def sweep_has_duet(session):
    """True when `pollmeter-sweep --help` offers --duet."""
    result = subprocess.run([session.programs["sweep"], "--help"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, check=False)
    return "--duet" in result.stdout.decode(errors="replace")


def design_arguments(design):
    """pollmeter-sweep's options for `design`."""
    if design == SHUFFLED:
        # Every run where the system puts it: the order's design alone.
        return ["--pin", "none"]
    if design == DUET:
        return ["--duet"]
    # The sweep's default: its placement probe pins every run to one CPU.
    return []


def sweep(session, variants, shape, design, folder):
    """One pollmeter-sweep of `variants` ((name, spin ns)), the first the
    baseline, in `design`: ({other variant: (verdict, p50 ratio or None)},
    wall seconds). The captures stay in `folder`."""
    rounds, seconds = shape
    if design == DUET and rounds % 2 == 1:
        # Two duets of swapped CPUs make one pair: duets run in even rounds.
        rounds += 1
    command = [session.programs["sweep"], "--program", session.programs["pollmeter"],
               "--no-default", "--rounds", str(rounds), "--seconds", f"{seconds:g}",
               "--json", "--save", folder, *design_arguments(design)]
    for name, spin in variants:
        command += ["--variant", f"{name}:LD_PRELOAD={session.programs['spin']},"
                                 f"POLLMETER_SPIN_NS={spin}"]
    began = time.monotonic()
    # Rounds × variants runs, each its seconds and a few more to start and end.
    limit = rounds * len(variants) * (seconds + 30) + 60
    result = subprocess.run(command, env=session.environment, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=limit,
                            check=False)
    wall = time.monotonic() - began
    # Status 0, or 3 when a variant was found slower: the figures were made.
    if result.returncode not in (0, 3):
        raise BenchError(f"pollmeter-sweep failed with status {result.returncode}: "
                         f"{result.stderr.decode(errors='replace')[-400:]}")
    return verdicts_of(json.loads(result.stdout), [name for name, _ in variants]), wall


def verdicts_of(document, names):
    """{other: (verdict, p50 ratio or None)} of the sweep's JSON document;
    each element of "comparisons" names its other variant (by name or
    index), or else stands in the order of the variants after the baseline."""
    found = {}
    for index, comparison in enumerate(document.get("comparisons", [])):
        # A name, or the variant's index in the order given.
        other = comparison.get("other", index + 1)
        ratio = comparison.get("p50_ratio")
        found[other if isinstance(other, str) else names[other]] = (
            str(comparison.get("verdict", "-")), ratio if isinstance(ratio, (int, float)) else None)
    missing = [name for name in names[1:] if name not in found]
    if missing:
        raise BenchError(f"pollmeter-sweep: no verdict for {', '.join(missing)}")
    return found


def fit(folders):
    """The model's figures from the captures saved in `folders`: the states,
    and the spreads of runs, lines and hitches."""
    runs = []
    for folder in folders:
        for entry in sorted(os.listdir(folder)):
            if entry.endswith(".txt"):
                ticks = sorted(run_lines(os.path.join(folder, entry)))
                if len(ticks) >= 2:
                    runs.append(ticks)
    if not runs:
        raise BenchError(f"{', '.join(folders)}: no capture with two empty drains")
    # A run's level is the median of its unhitched lines, so that a run that
    # lost its core often is not taken for a state of its own.
    levels, lines, hitches = [], [], []
    for ticks in runs:
        floor = nearest_rank(ticks, 0.1)
        unhitched = [value for value in ticks if value < HITCH * floor]
        level = statistics.median(unhitched)
        levels.append(level)
        lines += [math.log(value / level) for value in unhitched]
        hitches += [math.log(value / level) for value in ticks if value >= HITCH * floor]
    ordered = sorted(levels)
    # The widest jump between neighbours splits the runs in two states.
    jumps = [(ordered[i + 1] / ordered[i], i + 1) for i in range(len(ordered) - 1)]
    jump, at = max(jumps, default=(1.0, len(ordered)))
    states = [ordered[:at], ordered[at:]] if jump >= STATE_GAP else [ordered]
    within = [math.log(p / statistics.median(state)) for state in states for p in state]
    # The spreads as sds of the log, from the median absolute deviation, so
    # that a stray run or line does not set them.
    robust = lambda values: 1.4826 * statistics.median(abs(v) for v in values) if values else 0.0
    return {
        "runs": len(runs),
        "states": [(statistics.median(state), len(state) / len(runs)) for state in states],
        "run_spread": robust(within),
        "line_spread": robust(lines),
        "hitch_rate": len(hitches) / (len(lines) + len(hitches)),
        "hitch_factor": math.exp(statistics.median(hitches)) if hitches else None,
        "p99_over_p50": statistics.median(nearest_rank(t, 0.99) / nearest_rank(t, 0.5) for t in runs),
    }


def fit_text(model):
    states = ", ".join(f"{ticks:.0f} ns ({100 * share:.0f} %)" for ticks, share in model["states"])
    hitch = "none" if model["hitch_factor"] is None else f"median {model['hitch_factor']:.1f}x"
    return (f"{model['runs']} runs: states {states}; within a state runs spread "
            f"{100 * model['run_spread']:.1f} %, lines {100 * model['line_spread']:.1f} % (sd of "
            f"the log, from the MAD); hitches (>= {HITCH:g}x the run's p10) "
            f"{100 * model['hitch_rate']:.2f} % of lines, {hitch}; a run's p99 / p50 "
            f"{model['p99_over_p50']:.2f} (median)")


class Cell:
    """The verdicts of one kind of sweep: their counts, the p50 ratios, the
    runs made and their wall seconds, the sweeps' folders."""

    def __init__(self):
        self.counts, self.ratios, self.runs, self.wall, self.folders = {}, [], 0, 0.0, []

    def add(self, verdicts, runs, wall, folder):
        self.runs += runs
        self.wall += wall
        self.folders.append(folder)
        for verdict, ratio in verdicts.values():
            self.counts[verdict] = self.counts.get(verdict, 0) + 1
            self.ratios += [ratio] if ratio is not None else []

    def total(self):
        return sum(self.counts.values())

    def strong(self):
        """Verdicts `slower` or `faster`."""
        return self.counts.get("slower", 0) + self.counts.get("faster", 0)

    def worded(self):
        """Verdicts that read as a difference: any but NEUTRAL's."""
        return sum(n for verdict, n in self.counts.items() if verdict not in NEUTRAL)


def real_sweeps(session, name, variants, options, design, load, sweeps):
    """`sweeps` sweeps of `variants` in `design` beside `load`: a Cell. Each
    sweep's verdicts are logged as they come, so that a stage cut short
    still leaves what it measured."""
    cell = Cell()
    with load_beside(session, load, options.shape[1],
                     os.path.join(session.workdir, f"calibration-{name}-load")):
        for index in range(sweeps):
            folder = os.path.join(session.workdir, f"calibration-{name}-{index}")
            verdicts, seconds = sweep(session, variants, options.shape, design, folder)
            cell.add(verdicts, options.shape[0] * len(variants), seconds, folder)
            log(f"  {name} {index + 1}/{sweeps}: " + ", ".join(
                f"{verdict} ({'-' if ratio is None else f'{ratio:.3f}'})"
                for verdict, ratio in verdicts.values()) + f", load {os.getloadavg()[0]:.2f}")
    return cell


def probe_run(session, environment, seconds, path):
    """pollmeter under `environment` for `seconds` s, its report saved at
    `path`; ended by SIGTERM, as the sweep ends a run."""
    with open(path, "w") as output:
        probe = subprocess.Popen([session.programs["pollmeter"]], env=environment,
                                 stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.DEVNULL)
        try:
            time.sleep(seconds)
        finally:
            harness.stop(probe)


def environment_sizes(session, options, sweeps):
    """A/A of the environment's size alone: `sweeps` times, `rounds` rounds
    of the probe run directly with the session's environment and with it
    grown by `env_bytes`, in turn, each side's runs compared by
    pollmeter-summary --runs. A Cell."""
    rounds, seconds = options.shape
    small = dict(session.environment)
    large = dict(small, POLLMETER_CALIBRATION_FILLER="x" * options.env_bytes)
    cell = Cell()
    for index in range(sweeps):
        folder = os.path.join(session.workdir, f"calibration-environment-{index}")
        sides = {name: os.path.join(folder, name) for name in ("small", "large")}
        for path in sides.values():
            os.makedirs(path, exist_ok=True)
        began = time.monotonic()
        for round_index in range(rounds):
            # Which side goes first alternates, so that neither has the other's place in a round.
            order = ("small", "large") if round_index % 2 == 0 else ("large", "small")
            for name in order:
                probe_run(session, small if name == "small" else large, seconds,
                          os.path.join(sides[name], f"{round_index}.txt"))
        result = subprocess.run(
            [session.programs["summary"], "--json",
             "--runs", *sorted(glob.glob(os.path.join(sides["small"], "*.txt"))),
             "--runs", *sorted(glob.glob(os.path.join(sides["large"], "*.txt")))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
            check=False)
        if result.returncode not in (0, 3):
            raise BenchError(f"pollmeter-summary failed with status {result.returncode}: "
                             f"{result.stderr.decode(errors='replace')[-400:]}")
        verdicts = verdicts_of(json.loads(result.stdout), ["small", "large"])
        cell.add(verdicts, 2 * rounds, time.monotonic() - began, sides["small"])
        log(f"  environment {index + 1}/{sweeps}: " + ", ".join(
            f"{verdict} ({'-' if ratio is None else f'{ratio:.3f}'})"
            for verdict, ratio in verdicts.values()))
    return cell


def start_and_end(session, runs):
    """Medians over `runs` runs of pollmeter: seconds from its start to its
    first line and from SIGTERM to its exit (the sweep's cost per run), and
    its empty drain in ticks (ns)."""
    first, last, drains = [], [], []
    for _ in range(runs):
        run = session.start("pollmeter")
        try:
            first.append(run.wait_line(30)[0] - run.started)
            drains += [ticks for *_, ticks, events in run.lines_for(2.0) if events == 0]
            asked = time.monotonic()
            run.stop()
            last.append(time.monotonic() - asked)
        finally:
            run.kill()
    if not drains:
        raise BenchError("pollmeter: no empty drain in its first seconds")
    return statistics.median(first), statistics.median(last), statistics.median(drains)


def simulated(session, quick, model):
    """The simulator's markdown tables, drawn from `model` (fit()'s figures)."""
    arguments = ["--sweeps", "20" if quick else "10000",
                 "--states", *(f"{share:g}:{ticks:.0f}" for ticks, share in model["states"]),
                 "--run-spread", f"{model['run_spread']:.4f}",
                 "--line-spread", f"{model['line_spread']:.4f}",
                 "--hitch-rate", f"{min(0.99, model['hitch_rate']):.4f}"]
    if model["hitch_factor"] is not None:
        arguments += ["--hitch-factor", f"{max(1.0, model['hitch_factor']):.3f}"]
    result = subprocess.run([session.programs["calibration"], *arguments],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=7200,
                            check=False)
    if result.returncode != 0:
        raise BenchError(f"pollmeter-calibration failed with status {result.returncode}: "
                         f"{result.stderr.decode(errors='replace')[-400:]}")
    text = result.stdout.decode()
    if "| design |" not in text:
        raise BenchError("pollmeter-calibration printed no table")
    return text


class Options:
    """The stage's sizes: `sweeps` real A/A sweeps idle, `varying_sweeps`
    beside each changing load, `effect_sweeps` of the known slowdown beside
    each load, each of `shape` (rounds, seconds), in every design;
    `environment_sweeps` A/As of the environment's size, a side grown by
    `env_bytes`; the slowdown `spin` ns a call; the simulated tables only
    when `simulate`."""

    def __init__(self, sweeps, rounds, seconds, spin, simulate=True, effect_sweeps=None,
                 varying_sweeps=None, environment_sweeps=None, env_bytes=2000):
        self.sweeps, self.shape, self.spin = sweeps, (rounds, seconds), spin
        self.effect_sweeps = sweeps if effect_sweeps is None else effect_sweeps
        self.varying_sweeps = sweeps if varying_sweeps is None else varying_sweeps
        self.environment_sweeps = sweeps if environment_sweeps is None else environment_sweeps
        self.env_bytes = env_bytes
        self.simulate = simulate


def plan(designs, quick):
    """The kinds of sweep made, (design, load, "aa" or "effect"): every
    design beside every load, both kinds; the smoke run has each design
    idle, each load with the default design, and the slowdown once."""
    if quick:
        return ([(SHUFFLED, load, "aa") for load in LOADS] + [(SHUFFLED, IDLE, "effect")]
                + [(design, IDLE, "aa") for design in designs if design != SHUFFLED])
    return [(design, load, kind) for design in designs for load in LOADS
            for kind in ("aa", "effect")]


def row_of(title, cell, wanted):
    """One row of the real table: (sweeps, figure, rate, other words, p50
    ratio, verdicts, sweeps made)."""
    total = cell.total()
    ratio = f"{statistics.median(cell.ratios):.3f}" if cell.ratios else "—"
    if wanted is None:
        figure, rate = "slower/faster", rate_text(cell.strong(), total)
        words = rate_text(cell.worded(), total)
    else:
        figure, rate = "slower found", rate_text(cell.counts.get(wanted, 0), total)
        words = "—"
    return (title, figure, rate, words, ratio, cell.counts, len(cell.folders))


def calibration(session, options, output):
    """The stage; its tables and figures go to `output` as well as the report."""
    session.require("sweep", "calibration", "spin", "summary")
    first_line, to_exit, drain = start_and_end(session, 1 if session.quick else 5)
    # The drain's level moves with the machine's load (from 0.2 to 9 µs on the
    # benchmarks' machines), so the known slowdown is sized to it here and now.
    spin = options.spin if options.spin is not None else max(20, round(drain / 10))
    rounds, seconds = options.shape
    twins = [("a", 0), ("b", 0)]
    known = [("none", 0), ("spin", spin)]
    designs = [design for design in DESIGNS if design != DUET or sweep_has_duet(session)]
    if DUET not in designs:
        session.notes.append("Calibration: duet rows skipped, pollmeter-sweep --help offers no --duet.")
    rows, overheads, fitted = [], [], None
    for design, load, kind in plan(designs, session.quick):
        variants, wanted = (twins, None) if kind == "aa" else (known, "slower")
        sweeps = (options.effect_sweeps if kind == "effect" else
                  options.sweeps if load == IDLE else options.varying_sweeps)
        name = f"{kind}-{design}-{load.replace(' ', '-')}"
        log(f"calibration: {sweeps} sweeps {kind}, {design}, {load}, {rounds} rounds of "
            f"{seconds:g} s")
        cell = real_sweeps(session, name, variants, options, design, load, sweeps)
        overheads.append((cell.wall - cell.runs * seconds) / max(1, cell.runs))
        title = (f"A/A, {design}, {load}" if wanted is None
                 else f"+{spin} ns a poll, {design}, {load}")
        rows.append(row_of(title, cell, wanted))
        if kind == "aa" and load == IDLE and design == SHUFFLED:
            fitted = fit(cell.folders)
    log(f"calibration: {options.environment_sweeps} A/As of the environment's size "
        f"(+{options.env_bytes} bytes)")
    environment = environment_sizes(session, options, options.environment_sweeps)
    rows.append(row_of(f"A/A, environment +{options.env_bytes} bytes (probe alone, "
                       "pollmeter-summary --runs)", environment, None))
    tables = "(no simulation: --calibration-real-only)"
    if options.simulate:
        log("calibration: simulated sweeps, of the model fitted to the idle A/A runs")
        began = time.monotonic()
        tables = simulated(session, session.quick, fitted)
        log(f"  simulated in {time.monotonic() - began:.0f} s")
    overhead = statistics.median(overheads)
    lines = [f"Real sweeps on {os.cpu_count()} CPUs: {options.sweeps} A/A idle and "
             f"{options.varying_sweeps} beside each changing load, {options.effect_sweeps} of the "
             f"known slowdown beside each load, in each design ({', '.join(designs)}), "
             f"{options.environment_sweeps} A/As of the environment's size, {rounds} rounds of "
             f"{seconds:g} s; spin {spin} ns (pollmeter's empty drain {drain:.0f} ns before); a run "
             f"cost {overhead:.2f} s beyond its seconds (median over the kinds); pollmeter's first "
             f"line came {first_line:.2f} s after its start, its exit {to_exit:.2f} s after "
             "SIGTERM (medians).", "",
             "| sweeps | figure | rate (95 % CI) | any word but same/inconclusive (95 % CI) "
             "| p50 ratio (median) | verdicts |",
             "|---|---|---:|---:|---:|---|"]
    lines += [f"| {title} | {figure} | {rate} | {words} | {ratio} | "
              f"{', '.join(f'{v} {n}' for v, n in sorted(counts.items()))} |"
              for title, figure, rate, words, ratio, counts, _ in rows]
    lines += ["", f"Fit of the idle shuffled A/A sweeps' runs: {fit_text(fitted)}.", "", tables]
    text = "\n".join(lines)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as file:
        file.write(text)
    for title, figure, rate, _, _, _, sweeps in rows:
        session.row(f"11. Calibration: {title}, {figure} ({sweeps} sweeps of {rounds} x "
                    f"{seconds:g} s)", rate, "—", "measured")
    session.notes.append(f"Calibration: a run cost {overhead:.2f} s beyond its seconds; "
                         f"{fit_text(fitted)}; the tables are in {output}.")

