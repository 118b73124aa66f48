"""10. The SDLs: the same programs on every SDL that the build names, as the
end-to-end tests run them (the system's; SDL 2.32 and SDL 3 through
sdl2-compat swapped in under the same programs with LD_LIBRARY_PATH; the
programs built against SDL 3), on X11 (the session's Xvfb) and on Wayland
(Weston nested in it): pollmeter's empty drain (p50, p99) with
pollmeter-summary's comparison against the system's SDL on the same server,
pollmeter-1000's drain of K pointer motions (X11 only: no input reaches a
window under Weston), and the heap summary's unfreed blocks. Under Wine (on
the session's Xvfb), the Windows programs of the build on each SDL they run
on: a MinGW SDL2.dll 2.26 when SDL's cache holds one, their own SDL2.dll and
the SDL 3 programs on SDL3.dll, against the first of these."""

import glob
import json
import os
import re
import shutil
import subprocess

from harness import Weston, WinePrefix

from ..common import BenchError, figure_table, log
from ..runs import Run
from .backends import DEPTHS, WindowsRun, measure

# The Linux servers; "wine" is measured where the Windows build is run.
SERVERS = ("x11", "wayland")
UNFREED = re.compile(r"unfreed +([0-9]+) blocks")
PROGRAMS = ("pollmeter", "pollmeter-1000")


def cmake_cache(build):
    """The variables of `build`'s CMakeCache.txt, by name."""
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as text:
        for line in text:
            match = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                cache[match[1]] = match[2]
    return cache


def sdls_of_build(build):
    """(name, {program: path}, extra environment) of each SDL that `build`
    was configured with, the system's first."""
    cache = cmake_cache(build)
    linked = {name: os.path.join(build, name) for name in PROGRAMS}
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


def windows_sets(session):
    """(name, {program: path}) of each set of Windows programs in the
    Windows build, the reference first: the programs on a MinGW SDL2.dll
    2.26 from SDL's cache when it holds one (copied beside them into the
    work folder, since Windows loads the DLL beside a program first), on
    their own SDL2.dll, and the SDL 3 programs on their SDL3.dll."""
    build = session.windows_build
    for name in PROGRAMS:
        if not os.path.isfile(os.path.join(build, f"{name}.exe")):
            raise BenchError(f"{build}/{name}.exe is missing: build it first "
                             "(tools/build-windows)")
    # A folder of programs without a build (an unpacked zip) names no version.
    has_cache = os.path.isfile(os.path.join(build, "CMakeCache.txt"))
    cache = cmake_cache(build) if has_cache else {}
    found = []
    sdl_cache = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                             "pollmeter")
    older = sorted(glob.glob(os.path.join(sdl_cache, "sdl2-mingw-2.26.*", "bin", "SDL2.dll")))
    if older:
        folder = os.path.join(session.workdir, "sdl2-mingw-2.26")
        os.makedirs(folder)
        shutil.copy(older[-1], folder)
        for name in PROGRAMS:
            shutil.copy(os.path.join(build, f"{name}.exe"), folder)
        found.append(("SDL 2.26 (MinGW)", folder))
    found.append((f"SDL {dll_version(cache.get('SDL2_DIR', ''), '2')}", build))
    if os.path.isfile(os.path.join(build, "sdl3", "SDL3.dll")):
        found.append(("SDL 3, native", os.path.join(build, "sdl3")))
    return [(name, {program: os.path.join(folder, f"{program}.exe") for program in PROGRAMS})
            for name, folder in found]


def dll_version(sdl_dir, major):
    """'major.minor' of the SDL that a CMake package folder of SDL's cache
    (…/sdl2-mingw-2.32.10-<key>/lib/cmake/SDL2) holds, else `major`."""
    match = re.search(r"-mingw-([0-9]+\.[0-9]+)\.", sdl_dir)
    return match[1] if match else major


def sdls(session, servers):
    """Measures every SDL of the build on each of `servers` (of SERVERS and
    "wine"); fills session.sdls with (SDL, server, p50, p99, {K: drain ms},
    p50 ratio, verdict, unfreed)."""
    empty_lines, rounds = (4, 1) if session.quick else (60, 5)
    found = sdls_of_build(session.build)
    log(f"SDLs on {', '.join(servers)}: {', '.join(name for name, _, _ in found)} on Linux; "
        f"pollmeter for {empty_lines} lines, pollmeter-1000 with {rounds} round(s) of K in "
        f"{DEPTHS} where input reaches it")
    summary = os.path.join(session.build, "summary", "pollmeter-summary")
    for server_name in servers:
        if server_name == "wine":
            wine_sdls(session, summary, empty_lines, rounds)
            continue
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
                capture, unfreed = empty_drains(Run(programs["pollmeter"], environment, (),
                                                    errors_path(session, server_name, index)),
                                                empty_lines)
                depth = {}
                if server_name == "x11":
                    _, depth = measure(session, Run(programs["pollmeter-1000"], environment),
                                       environment, True, 1, rounds)
            finally:
                if weston is not None:
                    weston.close()
            reference = add_row(session, summary, reference, name, server_name, capture, depth,
                                unfreed)
    session.row("10. The SDLs: pollmeter's empty drain, pollmeter-1000's drain by K, "
                "unfreed blocks, against the system's SDL (under Wine the first Windows "
                "set)", "see the table below", "a real answer", "measured")


def wine_sdls(session, summary, empty_lines, rounds):
    """The rows of the Windows sets under Wine, all in one Wine prefix."""
    sets = windows_sets(session)
    log(f"  Wine: {', '.join(name for name, _ in sets)}")
    folder = os.path.join(session.workdir, "sdl-wine")
    os.makedirs(folder)
    wine = WinePrefix(session.server.display, folder)
    try:
        environment = wine.environment()
        reference = None
        for index, (name, programs) in enumerate(sets):
            capture, unfreed = empty_drains(
                WindowsRun(programs["pollmeter"], environment, (wine.wine,),
                           errors_path(session, "wine", index)), empty_lines)
            # Killed, as figure 7 does: only pollmeter's end writes the heap
            # summary that the row needs, and once a pollmeter-1000.exe
            # had not ended 60 s after its WM_CLOSE.
            _, depth = measure(session, WindowsRun(programs["pollmeter-1000"], environment,
                                                   (wine.wine,)), environment, False, 1, rounds)
            reference = add_row(session, summary, reference, name, "wine", capture, depth,
                                unfreed)
    finally:
        wine.close()


def errors_path(session, server_name, index):
    return os.path.join(session.workdir, f"sdl-{server_name}-{index}.err")


def add_row(session, summary, reference, name, server_name, capture, depth, unfreed):
    """Appends the row of `capture` against `reference` (None: it is the
    reference); returns the reference of the next rows."""
    figures = compare(summary, reference or capture, capture)
    session.sdls.append((name, server_name) + figures[:2] +
                        ({k: ms for k, (ms, _) in depth.items()},) + figures[2:] + (unfreed,))
    return reference or capture


def empty_drains(run, lines):
    """Lets `run` write `lines` report lines and asks it to end; the capture
    of its lines (beside its standard error) and the heap summary's unfreed
    blocks."""
    capture = os.path.splitext(run.stderr_path)[0] + ".txt"
    try:
        # Start-up's own events come first; Wine's start takes far longer.
        run.wait_line(180 if run.name.endswith(".exe") else 30)
        for _ in range(lines):
            run.wait_line(5)
        run.stop()
    finally:
        run.kill()
    with open(capture, "w") as out:
        for *_, ms, ticks, events in run.lines[1:]:
            out.write(format_line(ms, ticks, events))
    with open(run.stderr_path) as text:
        found = UNFREED.findall(text.read())
    if len(found) != 1:
        raise BenchError(f"{run.program}: no heap-use summary on standard error")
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
        return drain["p50"], drain["p99"], "1", "reference"
    return drain["p50"], drain["p99"], ratio_text(comparison), comparison["verdict"]


def ratio_text(comparison):
    """'0.991 [0.95, 1.03]' of a comparison's p50 ratio and its interval;
    '-' where there is none (too few runs or lines for an interval)."""
    if comparison["p50_ratio"] is None:
        return "-"
    lower, upper = comparison["p50_ratio_interval"]
    return f"{comparison['p50_ratio']:.3g} [{lower:.3g}, {upper:.3g}]"


def sdl_table(session):
    """The rows of figure 10, for the report."""
    if not session.sdls:
        return []
    rows = []
    for name, server, p50, p99, depth, ratio, verdict, unfreed in session.sdls:
        cells = [f"{depth[k]:.4f}" if k in depth else "no input" for k in DEPTHS]
        rows.append([name, server, f"{p50:.4f}", f"{p99:.4f}", *cells, f"{ratio}, {verdict}",
                     unfreed])
    return figure_table(
        "SDLs (pollmeter's empty drain, p50 and p99 from pollmeter-summary, and its p50 "
        "against the system's SDL on the same server (under Wine, the first Windows "
        "set) with the summary's verdict; pollmeter-1000's drain of K pointer motions, "
        "median of the rounds; the heap summary's unfreed blocks after SIGTERM, under "
        "Wine after WM_CLOSE):",
        ["SDL", "server", "p50 (ms)", "p99 (ms)", *(f"K = {k} (ms)" for k in DEPTHS),
         "p50 ratio, verdict", "unfreed blocks"],
        "llrr" + "r" * len(DEPTHS) + "lr", rows)
