"""5. CPU share from /proc/PID/stat over a window after start-up."""

import time

from ..common import log
from ..runs import cpu_seconds


def cpu(session):
    window = 2.0 if session.quick else 10.0
    log(f"CPU: {window:.0f} s window after start-up, the programs side by side")
    # One free-running program at a time: two would share the cores.
    names = ["pollmeter", "pollmeter-500", "pollmeter-1000", "baseline-1000"]
    runs = [session.start(name) for name in names]
    try:
        for run in runs:
            run.wait_line(30)
        time.sleep(1.0)
        before = [(time.monotonic(), cpu_seconds(run.pid())) for run in runs]
        time.sleep(window)
        after = [(time.monotonic(), cpu_seconds(run.pid())) for run in runs]
        whole = [cpu_seconds(run.pid()) / (time.monotonic() - run.started) for run in runs]
        for run in runs:
            run.stop()
    finally:
        for run in runs:
            run.kill()
    share = {name: (a[1] - b[1]) / (a[0] - b[0]) for name, b, a in zip(names, before, after)}
    whole = dict(zip(names, whole))
    session.row(f"5a. CPU share of pollmeter, {window:.0f} s after start-up (whole run)",
                f"{share['pollmeter']:.3f} core ({whole['pollmeter']:.3f})",
                "about 1 core", "met" if share["pollmeter"] >= 0.9 else "missed")
    for name in ("pollmeter-500", "pollmeter-1000"):
        session.row(f"5b. CPU share of {name}, {window:.0f} s after start-up (whole run)",
                    f"{100 * share[name]:.2f} % ({100 * whole[name]:.2f} %)",
                    "≤ 0.5 %", "met" if share[name] <= 0.005 else "missed")
    session.notes.append(
        f"CPU share, same window: pollmeter-baseline-1000 "
        f"{100 * share['baseline-1000']:.2f} % of a core.")
