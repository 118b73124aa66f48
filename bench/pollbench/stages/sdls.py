"""10. The SDLs: the same programs on every SDL that the build names, as the
end-to-end tests run them (the system's; SDL 2.32 and SDL 3 through
sdl2-compat swapped in under the same programs with LD_LIBRARY_PATH; the
programs built against SDL 3), on X11 (the session's Xvfb) and on Wayland
(Weston nested in it): pollmeter's empty drain (p50, p99), the SDLs taking
turns over rounds of one run each (round r starting with SDL r mod their
number), with pollmeter-summary's comparison of each SDL's runs against the
system SDL's on the same server (the p50 ratio with its interval from run to
run, and the verdict); pollmeter-1000's drain of K pointer motions (X11
only: no input reaches a window under Weston); and the heap summary's
unfreed blocks after each SDL's first run. Under Wine (on the session's
Xvfb), the Windows programs of the build on each SDL they run on, taking
turns likewise: a MinGW SDL2.dll 2.26 when SDL's cache holds one, their own
SDL2.dll and the SDL 3 programs on SDL3.dll, against the first of these."""

import glob
import json
import os
import re
import shutil
import subprocess

from harness import Weston, WinePrefix

from ..common import EVENTS_PER_INJECTION, EVENTS_PER_INJECTION_SDL3, BenchError, figure_table, log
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
    # Four SDLs make a family of three comparisons, for which five runs a
    # side are the least that gives an interval; a sixth narrows it. 16
    # lines (4 s) a run keep the stage within about 10 minutes.
    empty_lines, rounds, depth_rounds = (4, 1, 1) if session.quick else (16, 6, 5)
    found = sdls_of_build(session.build)
    log(f"SDLs on {', '.join(servers)}: {', '.join(name for name, _, _ in found)} on Linux, "
        f"taking turns: {rounds} round(s) of pollmeter for {empty_lines} lines each; "
        f"pollmeter-1000 with {depth_rounds} round(s) of K in {DEPTHS} where input reaches it")
    summary = os.path.join(session.build, "pollmeter-summary")
    for server_name in servers:
        if server_name == "wine":
            wine_sdls(session, summary, depth_rounds)
            continue

        def drain(index, round_index):
            _, programs, extra = found[index]
            weston = None
            try:
                # A compositor of its own for each run, so that no run
                # meets what an earlier one left in it.
                if server_name == "wayland":
                    folder = os.path.join(session.workdir, f"sdl-{index}-{round_index}")
                    os.makedirs(folder)
                    weston = Weston(session.server.display, folder)
                    environment = dict(weston.environment(), **extra)
                else:
                    environment = dict(session.environment, **extra)
                return empty_drains(Run(programs["pollmeter"], environment, (),
                                        errors_path(session, server_name, index, round_index)),
                                    empty_lines)
            finally:
                if weston is not None:
                    weston.close()

        captures, unfreed = take_turns(len(found), rounds, drain)
        figures = compare(session, summary, server_name, captures)
        for index, (name, programs, extra) in enumerate(found):
            depth = {}
            if server_name == "x11":
                environment = dict(session.environment, **extra)
                table = EVENTS_PER_INJECTION_SDL3 if name == "SDL 3, native" else EVENTS_PER_INJECTION
                _, depth = measure(session, Run(programs["pollmeter-1000"], environment),
                                   environment, True, 1, depth_rounds,
                                   table[session.inject_kind])
            add_row(session, name, server_name, figures[index], depth, unfreed[index])
    session.row("10. The SDLs: pollmeter's empty drain, the SDLs taking turns, against the "
                "system's SDL (under Wine the first Windows set); pollmeter-1000's drain by "
                "K, unfreed blocks", "see the table below", "a real answer", "measured")


def wine_sdls(session, summary, depth_rounds):
    """The rows of the Windows sets under Wine, all in one Wine prefix."""
    # A program's start under Wine takes seconds, so the runs are shorter,
    # and five rounds are the least for a family of two comparisons.
    empty_lines, rounds = (4, 1) if session.quick else (8, 5)
    sets = windows_sets(session)
    log(f"  Wine: {', '.join(name for name, _ in sets)}, taking turns: {rounds} round(s) "
        f"of pollmeter.exe for {empty_lines} lines each")
    folder = os.path.join(session.workdir, "sdl-wine")
    os.makedirs(folder)
    wine = WinePrefix(session.server.display, folder)
    try:
        environment = wine.environment()

        def drain(index, round_index):
            return empty_drains(
                WindowsRun(sets[index][1]["pollmeter"], environment, (wine.wine,),
                           errors_path(session, "wine", index, round_index)), empty_lines)

        captures, unfreed = take_turns(len(sets), rounds, drain)
        figures = compare(session, summary, "wine", captures)
        for index, (name, programs) in enumerate(sets):
            # Killed, as figure 7 does: only pollmeter's end writes the heap
            # summary that the row needs. (A pollmeter-1000.exe once did not
            # end 60 s after its WM_CLOSE: SDL 2.32's double joystick quit,
            # now patched; docs/windows.md.)
            _, depth = measure(session, WindowsRun(programs["pollmeter-1000"], environment,
                                                   (wine.wine,)), environment, False, 1,
                               depth_rounds)
            add_row(session, name, "wine", figures[index], depth, unfreed[index])
    finally:
        wine.close()


def take_turns(count, rounds, drain):
    """Each of `count` SDLs' captures from drain(index, round) -> (capture,
    unfreed blocks), in `rounds` rounds, round r starting with SDL r mod
    `count`: a drift over the stage then falls on every SDL alike, not on
    the last ones. Returns ([captures of each SDL], [unfreed blocks of each
    SDL's first run])."""
    captures = [[] for _ in range(count)]
    unfreed = [None] * count
    for round_index in range(rounds):
        for step in range(count):
            index = (round_index + step) % count
            capture, blocks = drain(index, round_index)
            captures[index].append(capture)
            if unfreed[index] is None:
                unfreed[index] = blocks
    return captures, unfreed


def errors_path(session, server_name, index, round_index):
    return os.path.join(session.workdir, f"sdl-{server_name}-{index}-{round_index}.err")


def add_row(session, name, server_name, figures, depth, unfreed):
    """Appends the row of one SDL: `figures` as compare() gives them."""
    session.sdls.append((name, server_name) + figures[:2] +
                        ({k: ms for k, (ms, _) in depth.items()},) + figures[2:] + (unfreed,))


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


def compare(session, summary, server_name, groups):
    """(p50, p99, p50 ratio, verdict) of each of `groups` (an SDL's captures,
    the reference's first) from pollmeter-summary, each group one side with
    its captures as runs, every later side compared with the first; a
    comparison's note (too few runs, one run a side) goes into the session's
    notes once for the server."""
    command = [summary, "--json"]
    for captures in groups:
        command += ["--runs", *captures]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise BenchError(f"pollmeter-summary: status {result.returncode}: {result.stderr.strip()}")
    data = json.loads(result.stdout)
    comparisons = {comparison["other"]: comparison for comparison in data["comparisons"]}
    figures = []
    notes = []
    for index, side in enumerate(data["captures"]):
        drain = side["drain_ms"]
        if index == 0:
            figures.append((drain["p50"], drain["p99"], "1", "reference"))
            continue
        comparison = comparisons[index]
        figures.append((drain["p50"], drain["p99"], ratio_text(comparison),
                        comparison["verdict"]))
        if comparison["note"] and comparison["note"] not in notes:
            notes.append(comparison["note"])
    session.notes += [f"Figure 10, {server_name}: pollmeter-summary: {note}" for note in notes]
    return figures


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
        "SDLs (pollmeter's empty drain, the SDLs taking turns over the rounds: p50 and "
        "p99 of each SDL's runs pooled, from pollmeter-summary, and its p50 against the "
        "system's SDL on the same server (under Wine, the first Windows set) with the "
        "interval from run to run and the summary's verdict; pollmeter-1000's drain of K "
        f"{'pointer motions' if session.inject_kind == 'motions' else session.inject_kind}, "
        "median of the rounds; the heap summary's unfreed blocks after SIGTERM, under "
        "Wine after WM_CLOSE):",
        ["SDL", "server", "p50 (ms)", "p99 (ms)", *(f"K = {k} (ms)" for k in DEPTHS),
         "p50 ratio, verdict", "unfreed blocks"],
        "llrr" + "r" * len(DEPTHS) + "lr", rows)
