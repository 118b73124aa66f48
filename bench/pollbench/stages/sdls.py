"""10. The SDLs: the same programs on every SDL that the build names, as the
end-to-end tests run them (the system's; SDL 2.32 and SDL 3 through
sdl2-compat swapped in under the same programs with LD_LIBRARY_PATH; the
programs built against SDL 3), on X11 (the session's Xvfb) and on Wayland
(Weston nested in it): pollmeter's empty drain (p50, p99) with
pollmeter-summary's comparison against the system's SDL on the same server,
pollmeter-1000's drain of K pointer motions (X11 only: no input reaches a
window under Weston), and the heap summary's unfreed blocks."""

import json
import os
import re
import subprocess

from harness import Weston

from ..common import BenchError, log
from ..runs import Run
from .backends import DEPTHS, measure

SERVERS = ("x11", "wayland")
UNFREED = re.compile(r"unfreed +([0-9]+) blocks")


def sdls_of_build(build):
    """(name, {program: path}, extra environment) of each SDL that `build`
    was configured with, the system's first."""
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as text:
        for line in text:
            match = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                cache[match[1]] = match[2]
    linked = {name: os.path.join(build, name) for name in ("pollmeter", "pollmeter-1000")}
    found = [("system", linked, {})]
    if cache.get("POLLMETER_TEST_SDL2_PREFIX"):
        found.append(("SDL 2.32", linked,
                      {"LD_LIBRARY_PATH": os.path.join(cache["POLLMETER_TEST_SDL2_PREFIX"], "lib")}))
    if cache.get("POLLMETER_TEST_SDL2_COMPAT_PREFIX") and cache.get("POLLMETER_TEST_SDL3_PREFIX"):
        found.append(("SDL 3 through sdl2-compat", linked, {"LD_LIBRARY_PATH": ":".join(
            os.path.join(cache[variable], "lib")
            for variable in ("POLLMETER_TEST_SDL2_COMPAT_PREFIX", "POLLMETER_TEST_SDL3_PREFIX"))}))
    native = {name: os.path.join(build, "sdl3", name) for name in linked}
    if all(os.access(path, os.X_OK) for path in native.values()):
        found.append(("SDL 3, native", native, {}))
    return found


def sdls(session):
    """Measures every SDL of the build on each server; fills session.sdls
    with (SDL, server, p50, p99, {K: drain ms}, p50 ratio, verdict, unfreed)."""
    empty_lines, rounds = (4, 1) if session.quick else (60, 5)
    found = sdls_of_build(session.build)
    log(f"SDLs: {', '.join(name for name, _, _ in found)}; pollmeter for {empty_lines} lines, "
        f"pollmeter-1000 with {rounds} round(s) of K in {DEPTHS} on X11")
    summary = os.path.join(session.build, "summary", "pollmeter-summary")
    for server_name in SERVERS:
        reference = None
        for index, (name, programs, extra) in enumerate(found):
            weston = None
            try:
                if server_name == "wayland":
                    folder = os.path.join(session.workdir, f"sdl-{index}")
                    os.makedirs(folder)
                    weston = Weston(session.server.display, folder)
                    environment = dict(weston.environment(), **extra)
                else:
                    environment = dict(session.environment, **extra)
                capture, unfreed = empty_drains(session, programs["pollmeter"], environment,
                                                empty_lines, f"{server_name}-{index}")
                depth = {}
                if server_name == "x11":
                    _, depth = measure(session, Run(programs["pollmeter-1000"], environment),
                                       environment, True, 1, rounds)
            finally:
                if weston is not None:
                    weston.close()
            figures = compare(summary, reference or capture, capture)
            reference = reference or capture
            session.sdls.append((name, server_name) + figures[:2] +
                                ({k: ms for k, (ms, _) in depth.items()},) + figures[2:] + (unfreed,))
    session.row("10. The SDLs: pollmeter's empty drain, pollmeter-1000's drain by K, "
                "unfreed blocks, against the system's SDL", "see the table below",
                "a real answer", "measured")


def empty_drains(session, program, environment, lines, tag):
    """Runs `program` for `lines` report lines and ends it with SIGTERM; the
    capture of its lines and the heap summary's unfreed blocks."""
    capture = os.path.join(session.workdir, f"sdl-{tag}.txt")
    errors = os.path.join(session.workdir, f"sdl-{tag}.err")
    run = Run(program, environment, stderr_path=errors)
    try:
        run.wait_line(30)  # start-up's own events come first
        for _ in range(lines):
            run.wait_line(5)
        run.stop()
    finally:
        run.kill()
    with open(capture, "w") as out:
        for *_, ms, ticks, events in run.lines[1:]:
            out.write(format_line(ms, ticks, events))
    with open(errors) as text:
        found = UNFREED.findall(text.read())
    if len(found) != 1:
        raise BenchError(f"{program}: no heap-use summary on standard error")
    return capture, int(found[0])


def format_line(ms, ticks, events):
    """A report line as the probe writes it."""
    return f"time: {ms:.3f}ms | sample: {ticks:5d} | events:{events:3d}\n"


def compare(summary, reference, capture):
    """(p50, p99, p50 ratio, verdict) of `capture` from pollmeter-summary,
    compared with `reference` (itself for the reference)."""
    result = subprocess.run([summary, "--json", reference, capture], capture_output=True,
                            text=True, timeout=60)
    if result.returncode != 0:
        raise BenchError(f"pollmeter-summary: status {result.returncode}: {result.stderr.strip()}")
    data = json.loads(result.stdout)
    drain = data["captures"][-1]["drain_ms"]
    comparison = data["comparisons"][0]
    if reference == capture:
        return drain["p50"], drain["p99"], 1.0, "reference"
    return drain["p50"], drain["p99"], comparison["p50_ratio"], comparison["verdict"]


def sdl_table(session):
    """The rows of figure 10, for the report."""
    if not session.sdls:
        return []
    head = " | ".join(f"K = {k} (ms)" for k in DEPTHS)
    out = ["", "SDLs (pollmeter's empty drain, p50 and p99 from pollmeter-summary, and its p50 "
           "against the system's SDL on the same server with the summary's verdict; "
           "pollmeter-1000's drain of K pointer motions, median of the rounds; the heap "
           "summary's unfreed blocks after SIGTERM):", "",
           f"| SDL | server | p50 (ms) | p99 (ms) | {head} | p50 ratio, verdict | unfreed blocks |",
           "|---|---|---:|---:|" + "---:|" * len(DEPTHS) + "---|---:|"]
    for name, server, p50, p99, depth, ratio, verdict, unfreed in session.sdls:
        cells = [f"{depth[k]:.4f}" if k in depth else "no input" for k in DEPTHS]
        out.append(f"| {name} | {server} | {p50:.4f} | {p99:.4f} | " + " | ".join(cells) +
                   f" | {ratio:.3g}, {verdict} | {unfreed} |")
    return out
