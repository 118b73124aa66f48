"""1b. Instructions per pass under callgrind, pollmeter against the baseline:
load-independent where the time ratio is noisy."""

import os
import re
import shutil

from ..common import BenchError, log


def instructions(session):
    if shutil.which("valgrind") is None:
        session.notes.append("valgrind not installed: no instruction counts.")
        return
    lines = 2 if session.quick else 12
    log(f"instructions: callgrind over {lines} report lines of each free-running program")
    per_pass = {}
    for name, function, report in (
            ("pollmeter", "runPass()", "writeReportLine()"),
            ("baseline", "(anonymous namespace)::runBarePass()",
             "(anonymous namespace)::writeLine(unsigned long)")):
        out = os.path.join(session.workdir, f"callgrind.{name}")
        run = session.start(name, ["valgrind", "--tool=callgrind", "--quiet",
                                   f"--callgrind-out-file={out}", "--collect-atstart=no",
                                   f"--toggle-collect={function}"])
        try:
            run.wait_line(240)
            for _ in range(lines):
                run.wait_line(30)
            run.stop(120)
        finally:
            run.kill()
        total, passes, reports, callees = read_callgrind(out, function, report)
        if passes == 0 or reports == 0:
            raise BenchError(f"callgrind saw no pass or no report of {name}")
        # The report lines are formatted differently by design; the pass
        # without them is what the probe adds to the loop.
        per_pass[name] = ((total - reports) / passes, (total - callees) / passes)
    ratio = per_pass["pollmeter"][0] / per_pass["baseline"][0]
    session.row("1b. Instructions per pass, SDL's included and the report lines' excluded "
                "(callgrind), pollmeter / baseline",
                f"{ratio:.4f} ({per_pass['pollmeter'][0]:.1f} / "
                f"{per_pass['baseline'][0]:.1f})", "≤ 1.02", "met" if ratio <= 1.02 else "missed")
    session.notes.append("Instructions per pass in the pass function itself (callgrind, "
                         f"calls excluded): pollmeter {per_pass['pollmeter'][1]:.1f}, "
                         f"baseline {per_pass['baseline'][1]:.1f}.")


def read_callgrind(path, function, excluded):
    """From a callgrind output file: (instructions collected, calls of
    `function`, instructions inside calls of `excluded`, instructions inside
    all calls made by `function` itself)."""
    names = {}
    total = calls = excluded_cost = callee_cost = 0
    current = target = None
    cost_follows = False
    with open(path, errors="replace") as text:
        for entry in text:
            if cost_follows:
                # The line after calls= holds the inclusive cost of those calls.
                cost = int(entry.split()[1])
                excluded_cost += cost if target == excluded else 0
                callee_cost += cost if current == function else 0
                cost_follows = False
            elif entry.startswith("summary:") or entry.startswith("totals:"):
                total = int(entry.split()[1])
            elif entry.startswith(("cfn=", "fn=")):
                match = re.match(r"c?fn=\((\d+)\)(?: (.*))?", entry.strip())
                if match[2]:
                    names[match[1]] = match[2]
                if entry.startswith("cfn="):
                    target = names.get(match[1])
                else:
                    current = names.get(match[1])
            elif entry.startswith("calls="):
                if target == function:
                    calls += int(entry.split("=")[1].split()[0])
                cost_follows = True
    return total, calls, excluded_cost, callee_cost
