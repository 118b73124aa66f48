#!/usr/bin/env python3
"""pollmeter-summary.exe under Wine, on captures as Windows writes them.

Environment: wine on PATH and WINEPREFIX naming a Wine prefix that is already
set up, whose kept wineserver it shares (see tools/test-windows); no display.
Writes its captures to a temporary directory. Its runs are those of the one
Python test harness, harness.py beside this file.

  windows_summary.py WINE POLLMETER_SUMMARY_EXE

Cases:
- a UTF-16LE capture with a byte-order mark and CR LF lines, as Windows
  PowerShell 5 writes `pollmeter.exe > run.txt`, at a 10 MHz counter: read
  whole, its frequency inferred, figures in milliseconds;
- the same capture with a line that is not a report line: status 2 and the
  line named on standard error.
"""

import json
import os
import sys
import tempfile

import harness

FREQUENCY = 10_000_000
# (ticks, milliseconds as the probe prints them at 10 MHz, events)
LINES = [(83, "0.008", 0), (625, "0.063", 1), (131, "0.013", 0), (97, "0.010", 12), (1234, "0.123", 0)]


def report_line(ticks, milliseconds, events):
    return f"time: {milliseconds}ms | sample: {ticks:5d} | events:{events:3d}\r\n"


def run(wine, program, *arguments):
    return harness.run([wine, program, *arguments], 90)


def main():
    wine, program = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory() as directory:
        capture = os.path.join(directory, "run.txt")
        text = "".join(report_line(*line) for line in LINES)
        with open(capture, "wb") as out:
            out.write(b"\xff\xfe" + text.encode("utf-16-le"))
        result = run(wine, program, "--json", capture)
        if result.returncode != 0:
            failures.append(f"status {result.returncode}: {result.stderr.decode(errors='replace')}")
        else:
            summary = json.loads(result.stdout)["captures"][0]
            expected = {"lines": len(LINES), "skipped": 0, "truncated_last_line": False,
                        "frequency_hz": FREQUENCY, "frequency_inferred": True}
            for key, value in expected.items():
                if summary[key] != value:
                    failures.append(f"{key}: {summary[key]!r}, expected {value!r}")
            if summary["drain_ms"]["max"] != 0.1234:
                failures.append(f"max drain {summary['drain_ms']['max']}, expected 0.1234 ms")
            if summary["events"]["total"] != 13:
                failures.append(f"events {summary['events']['total']}, expected 13")

        # The heap-use summary that `2>&1` puts in a capture is left out; the
        # line after it is not the program's and fails the capture.
        invalid = os.path.join(directory, "invalid.txt")
        heap_summary = ("Heap use at exit:\r\n  allocated    1383 blocks     111066 bytes\r\n"
                        "  freed        1383 blocks     111066 bytes\r\n"
                        "  unfreed         0 blocks          0 bytes\r\n")
        with open(invalid, "wb") as out:
            out.write(b"\xff\xfe" + (text + heap_summary + "INFO: hello\r\n").encode("utf-16-le"))
        result = run(wine, program, invalid)
        errors = result.stderr.decode(errors="replace")
        if result.returncode != 2 or ":10: not a report line: INFO: hello" not in errors:
            failures.append(f"invalid line: status {result.returncode}, standard error {errors!r}")
        if result.stdout:
            failures.append(f"invalid line: standard output {result.stdout!r}, expected nothing")

    for failure in failures:
        print("FAILED:", failure)
    if not failures:
        print("pollmeter-summary.exe: a UTF-16LE CR LF capture read as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
