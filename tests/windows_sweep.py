#!/usr/bin/env python3
"""pollmeter-sweep.exe under Wine, on the Windows pollmeter.exe beside it.

Environment: wine, wineserver and Xvfb on PATH, and WINEPREFIX naming a Wine
prefix that is already set up. As windows_end_to_end.py, the test runs in a
hard-linked copy of that prefix, with a wineserver of its own kept up by
tools/wine-keep-server, and in its own Xvfb (no window manager): those of the
one Python test harness, harness.py beside this file.

  windows_sweep.py WINE POLLMETER_SWEEP_EXE

Cases:
- a sweep of two variants (the defaults and SDL_AUTO_UPDATE_JOYSTICKS=0),
  one round: each run is ended by WM_CLOSE to the probe's own window and
  exits with status 0, none is killed, and both are compared in the JSON.
"""

import json
import subprocess
import sys

import harness

# Each run: room for Wine and SDL to start on a loaded machine, then lines.
RUN_SECONDS = 8


class Failure(Exception):
    pass


def test_two_variants(prefix, sweep):
    result = harness.run(
        prefix.command(sweep, "--variant", "quiet:SDL_AUTO_UPDATE_JOYSTICKS=0", "--seconds",
                       str(RUN_SECONDS), "--rounds", "1", "--json"),
        150, env=prefix.environment())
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
    with harness.wine_on_xvfb(wine) as (_, _, prefix):
        failures = harness.run_cases(
            [("two variants, each run ended by WM_CLOSE with status 0",
              lambda: test_two_variants(prefix, sweep))],
            expected=(Failure, subprocess.TimeoutExpired, ValueError, KeyError))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
