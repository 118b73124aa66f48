"""11. Calibration of the sweep's verdicts: simulated sweeps of a model of
this machine (pollmeter-calibration), then real ones: pollmeter-sweep with two
identical variants (A/A) and with a known slowdown, idle, beside a busy core
and beside a core that is busy only at times, the verdicts counted. The
slowdown is bench/spin_poll.so preloaded into the probe, which spins before
every SDL_PollEvent call.

The real A/A runs' captures also give the model's figures back (fit): the
run-level states, the spread of runs and lines, the hitches, and each run's
cost beyond its seconds."""

import contextlib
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


# The loads beside the real sweeps: none, one core busy throughout, and one
# core busy only at times, on and off for spells of 1 to 8 s, so that load
# changes between runs and within them.
IDLE, BUSY, VARYING = "idle", "one core busy", "one core busy at times"
# The seed of the varying load's spells: every calibration switches alike.
VARYING_SEED = 25


def spin_loop():
    return subprocess.Popen(["sh", "-c", "while :; do :; done"])


class VaryingLoad:
    """A busy loop switched on and off by `step()` at seeded random spells."""

    def __init__(self):
        self.random = random.Random(VARYING_SEED)
        self.loop = None
        self.switch_at = time.monotonic() + self.random.uniform(1, 8)

    def step(self):
        """Switches the loop if its spell is over; the seconds until the next switch."""
        now = time.monotonic()
        if now >= self.switch_at:
            if self.loop is None:
                self.loop = spin_loop()
            else:
                harness.stop(self.loop)
                self.loop = None
            self.switch_at = now + self.random.uniform(1, 8)
        return max(0.0, self.switch_at - now)


@contextlib.contextmanager
def load_beside(load):
    """`load` (IDLE, BUSY or VARYING) kept up while the block runs; the
    varying load is switched by a thread of its own."""
    if load == IDLE:
        yield
        return
    if load == BUSY:
        loop = spin_loop()
        try:
            yield
        finally:
            harness.stop(loop)
        return
    varying, done = VaryingLoad(), threading.Event()

    def switch():
        while not done.wait(varying.step()):
            pass

    thread = threading.Thread(target=switch, daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        if varying.loop is not None:
            harness.stop(varying.loop)


def sweep(session, variants, shape, folder):
    """One pollmeter-sweep of `variants` ((name, spin ns)), the first the
    baseline: ({other variant: (verdict, p50 ratio or None)}, wall seconds).
    The captures stay in `folder`."""
    rounds, seconds = shape
    command = [session.programs["sweep"], "--program", session.programs["pollmeter"],
               "--no-default", "--rounds", str(rounds), "--seconds", f"{seconds:g}",
               "--json", "--save", folder]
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


def real_sweeps(session, kind, variants, options, load, sweeps):
    """Counts of each verdict of `sweeps` sweeps of `variants` beside `load`:
    ({verdict: count}, p50 ratios, runs, wall seconds, the sweeps' folders).
    Each sweep's verdicts are logged as they come, so that a stage cut short
    still leaves what it measured."""
    counts, ratios, wall, runs, folders = {}, [], 0.0, 0, []
    with load_beside(load):
        for index in range(sweeps):
            folder = os.path.join(session.workdir, f"calibration-{kind}-{index}")
            folders.append(folder)
            verdicts, seconds = sweep(session, variants, options.shape, folder)
            wall += seconds
            runs += options.shape[0] * len(variants)
            for verdict, ratio in verdicts.values():
                counts[verdict] = counts.get(verdict, 0) + 1
                ratios += [ratio] if ratio is not None else []
            log(f"  {kind} {index + 1}/{sweeps}: " + ", ".join(
                f"{verdict} ({'-' if ratio is None else f'{ratio:.3f}'})"
                for verdict, ratio in verdicts.values()) + f", load {os.getloadavg()[0]:.2f}")
    return counts, ratios, runs, wall, folders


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


def simulated(session, quick):
    """The simulator's markdown tables, of the loaded model and, in a full
    run, the idle one."""
    arguments = (["--sweeps", "20", "--bootstrap-sweeps", "5", "--rounds", "4", "6", "--seconds", "2"]
                 if quick else [])
    texts = []
    for model in ("loaded",) if quick else ("idle", "loaded"):
        result = subprocess.run([session.programs["calibration"], "--model", model, *arguments],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=7200,
                                check=False)
        if result.returncode != 0:
            raise BenchError(f"pollmeter-calibration failed with status {result.returncode}: "
                             f"{result.stderr.decode(errors='replace')[-400:]}")
        text = result.stdout.decode()
        if "| rounds |" not in text:
            raise BenchError("pollmeter-calibration printed no table")
        texts.append(text)
    return "\n".join(texts)


class Options:
    """The stage's sizes: `sweeps` real A/A sweeps idle and beside a busy
    core, `varying_sweeps` beside the varying load, `effect_sweeps` of the
    known slowdown idle and busy, each of `shape` (rounds, seconds); the
    slowdown `spin` ns a call; the simulated tables only when `simulate`."""

    def __init__(self, sweeps, rounds, seconds, spin, simulate=True, effect_sweeps=None,
                 varying_sweeps=None):
        self.sweeps, self.shape, self.spin = sweeps, (rounds, seconds), spin
        self.effect_sweeps = sweeps if effect_sweeps is None else effect_sweeps
        self.varying_sweeps = sweeps if varying_sweeps is None else varying_sweeps
        self.simulate = simulate


def calibration(session, options, output):
    """The stage; its tables and figures go to `output` as well as the report."""
    session.require("sweep", "calibration", "spin")
    tables = "(no simulation: --calibration-real-only)"
    if options.simulate:
        log("calibration: simulated sweeps")
        began = time.monotonic()
        tables = simulated(session, session.quick)
        log(f"  simulated in {time.monotonic() - began:.0f} s")
    first_line, to_exit, drain = start_and_end(session, 1 if session.quick else 5)
    # The drain's level moves with the machine's load (from 0.2 to 9 µs on the
    # benchmarks' machine), so the known slowdown is sized to it here and now.
    spin = options.spin if options.spin is not None else max(20, round(drain / 10))
    rounds, seconds = options.shape
    twins = [("a", 0), ("b", 0)]
    known = [("none", 0), ("spin", spin)]
    rows = []
    overheads = []
    fitted = None
    # The known slowdown beside the varying load adds little that the steady
    # load does not show: that load is there for the false positives.
    plan = [(IDLE, "aa"), (IDLE, "effect"), (BUSY, "aa"), (BUSY, "effect"), (VARYING, "aa")]
    for load, kind in plan:
        variants, wanted = (twins, None) if kind == "aa" else (known, "slower")
        sweeps = (options.effect_sweeps if kind == "effect" else
                  options.varying_sweeps if load == VARYING else options.sweeps)
        name = f"{kind}-{load.replace(' ', '-')}"
        log(f"calibration: {sweeps} sweeps {kind}, {load}, {rounds} rounds of {seconds:g} s")
        counts, ratios, runs, wall, folders = real_sweeps(session, name, variants, options,
                                                          load, sweeps)
        overheads.append((wall - runs * seconds) / runs)
        total = sum(counts.values())
        ratio = f"{statistics.median(ratios):.3f}" if ratios else "—"
        if wanted is None:
            errors = counts.get("slower", 0) + counts.get("faster", 0)
            rows.append((f"A/A, {load}", "false positives", rate_text(errors, total), ratio,
                         counts, sweeps))
        else:
            rows.append((f"+{spin} ns a poll, {load}", "slower found",
                         rate_text(counts.get(wanted, 0), total), ratio, counts, sweeps))
        if kind == "aa" and load == IDLE:
            fitted = fit(folders)
    overhead = statistics.median(overheads)
    lines = [f"Real sweeps: {options.sweeps} A/A idle and busy, {options.varying_sweeps} "
             f"beside the varying load, {options.effect_sweeps} of the known slowdown idle "
             f"and busy, {rounds} rounds of {seconds:g} s, "
             f"spin {spin} ns (pollmeter's empty drain {drain:.0f} ns before); a run cost {overhead:.2f} s beyond its seconds "
             "(median over the kinds); pollmeter's first line came "
             f"{first_line:.2f} s after its start, its exit {to_exit:.2f} s after SIGTERM "
             "(medians).", "",
             "| sweeps | figure | rate (95 % CI) | p50 ratio (median) | verdicts |",
             "|---|---|---:|---:|---|"]
    lines += [f"| {name} | {figure} | {rate} | {ratio} | "
              f"{', '.join(f'{v} {n}' for v, n in sorted(counts.items()))} |"
              for name, figure, rate, ratio, counts, _ in rows]
    lines += ["", f"Fit of the idle A/A sweeps' runs: {fit_text(fitted)}.", "", tables]
    text = "\n".join(lines)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    with open(output, "w") as file:
        file.write(text)
    for name, figure, rate, _, _, sweeps in rows:
        session.row(f"11. Calibration: {name}, {figure} ({sweeps} sweeps of {rounds} x "
                    f"{seconds:g} s)", rate, "—", "measured")
    session.notes.append(f"Calibration: a run cost {overhead:.2f} s beyond its seconds; "
                         f"{fit_text(fitted)}; the tables are in {output}.")
