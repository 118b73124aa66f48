#!/usr/bin/env python3
"""pollmeter-sweep.exe under Wine, on the Windows pollmeter.exe beside it.

Environment: wine, wineserver and Xvfb on PATH, and WINEPREFIX naming a Wine
prefix that is already set up. As windows_end_to_end.py, the test runs in a
hard-linked copy of that prefix, with a wineserver of its own kept up by
tools/wine-keep-server, and in its own Xvfb (no window manager).

  windows_sweep.py WINE POLLMETER_SWEEP_EXE

Cases:
- a sweep of two variants (the defaults and SDL_AUTO_UPDATE_JOYSTICKS=0),
  one round: each run is ended by WM_CLOSE to the probe's own window and
  exits with status 0, none is killed, and both are compared in the JSON.
"""

import json
import os
import subprocess
import sys
import tempfile

# Each run: room for Wine and SDL to start on a loaded machine, then lines.
RUN_SECONDS = 8
KEEP_WINE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "wine-keep-server")


class Failure(Exception):
    pass


def start_xvfb():
    """A private Xvfb and its display name, once the server is ready."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        server.kill()
        raise Failure("Xvfb did not report a display number")
    return server, ":" + number


def test_two_variants(wine, sweep, environment):
    result = subprocess.run(
        [wine, sweep, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds", str(RUN_SECONDS),
         "--rounds", "1", "--json"],
        env=environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=150, check=False)
    errors = result.stderr.decode(errors="replace")
    if result.returncode != 0:
        raise Failure(f"status {result.returncode}: {errors}")
    document = json.loads(result.stdout)
    names = [capture["name"] for capture in document["captures"]]
    if names != ["default", "quiet"]:
        raise Failure(f"captures {names}")
    for run in document["sweep"]["runs"]:
        if run["failed"] or run["ended_with"] != "status 0" or run["lines"] < 4:
            raise Failure(f"run {run}")
    if len(document["comparisons"]) != 1 or "verdict" not in document["comparisons"][0]:
        raise Failure(f"comparisons {document['comparisons']}")


def main():
    wine, sweep = sys.argv[1:3]
    server, display_name = start_xvfb()
    environment = dict(os.environ, DISPLAY=display_name, WINEDEBUG="-all",
                       WINEDLLOVERRIDES="winealsa.drv,winepulse.drv,wineoss.drv=d")
    for variable in [v for v in environment if v.startswith("SDL_")]:
        del environment[variable]
    failures = 0
    try:
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, "wine")
            subprocess.run(["cp", "-al", os.environ["WINEPREFIX"], prefix], check=True)
            environment["WINEPREFIX"] = prefix
            subprocess.run([KEEP_WINE_SERVER], env=dict(environment, WINE=wine),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=120)
            name = "two variants, each run ended by WM_CLOSE with status 0"
            try:
                test_two_variants(wine, sweep, environment)
                print(f"PASS {name}")
            except (Failure, subprocess.TimeoutExpired, ValueError, KeyError) as failure:
                failures += 1
                print(f"FAIL {name}: {failure}")
            subprocess.run(["wineserver", "-k"], env=environment, check=False)
    finally:
        server.terminate()
        server.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
