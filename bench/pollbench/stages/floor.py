"""1. Floor ratio: the median empty drain of pollmeter against that of
pollmeter-baseline, the two run alternately."""

import statistics

from ..common import BenchError, log, spread


def floor(session):
    pairs, seconds = (1, 2.0) if session.quick else (7, 8.0)
    log(f"floor: {pairs} pairs of pollmeter / baseline, {seconds:.0f} s each")
    ratios, unstretched, medians = [], [], {"pollmeter": [], "baseline": []}
    for _ in range(pairs):
        pair = {}
        for name in ("pollmeter", "baseline"):
            run = session.start(name)
            try:
                run.wait_line(30)
                run.lines_for(1.0)  # start-up events and window set-up settle
                samples = [ticks for *_, ticks, events in run.lines_for(seconds) if events == 0]
                run.stop()
            finally:
                run.kill()
            if len(samples) < 3:
                raise BenchError(f"{name}: only {len(samples)} empty-drain lines")
            pair[name] = statistics.median(samples)
            # A drain in which the program lost its core for a scheduler
            # tick lasts hundreds of times the others; see docs/benchmarks.md.
            fastest = min(samples)
            pair[name + " unstretched"] = statistics.median(
                t for t in samples if t <= 4 * fastest)
            medians[name].append(pair[name])
        ratios.append(pair["pollmeter"] / pair["baseline"])
        unstretched.append(pair["pollmeter unstretched"] / pair["baseline unstretched"])
    ratio = statistics.median(ratios)
    session.row("1. Floor ratio: median empty drain, pollmeter / baseline "
                f"({pairs} pairs A B, {seconds:.0f} s each; median (min–max) of pair ratios)",
                spread(ratios), "≤ 1.02", "met" if ratio <= 1.02 else "missed")
    session.notes.append(
        f"Empty-drain medians in ticks (ns): pollmeter {spread(medians['pollmeter'], 0)}, "
        f"baseline {spread(medians['baseline'], 0)}. The same ratio with the drains "
        "stretched by preemption (above 4 times the run's fastest) left out: "
        f"{spread(unstretched)}.")
