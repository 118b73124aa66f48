#!/usr/bin/env python3
"""End-to-end tests of a set of the Windows programs, run under Wine.

Environment: wine, wineserver, Xvfb and xwininfo on PATH, and WINEPREFIX
naming a Wine prefix that is already set up (the first start of a new prefix
takes tens of seconds; the caller makes it once per run). The test runs in a
hard-linked copy of that prefix, and so with a wineserver of its own: Wine
binds the desktop of a prefix to the display of the first program that needs
one, and a test without a display running beside this one would leave the
window on no display at all. The test starts its own Xvfb
(1280x1024x24, no TCP listener, display number chosen by the server through
-displayfd). No window manager runs, so the window's geometry is the one the
program asked for. The Xvfb, the prefix copy with its kept wineserver and
the runs are those of the one Python test harness, harness.py beside this
file.

  windows_end_to_end.py WINE REPORT_CHECK_EXE PROGRAM_EXE...

The PROGRAM_EXEs are one set, such as the three programs on SDL 2 or on
SDL 3, each with its SDL DLL beside it; they run one after another, and each
faces these cases:
- the program opens one untitled 800 x 600 window centred on the screen;
- what it writes to standard output is whole report lines with CR LF,
  checked by report_check.exe against the one report grammar;
- a WM_DELETE_WINDOW request to its X11 window (what a window manager sends
  when the user closes it) ends it with status 0, and (the first program of
  the set) so it does with Wine's heap checking on (WINEDEBUG=warn+heap),
  with no fault and no complaint about the heap;
- with standard output on a full device it stops with the output error
  number 101 and the run-time error report on standard error.
"""

import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
import tempfile
import time

import harness
from harness import SCREEN_HEIGHT, SCREEN_WIDTH

WINDOW_WIDTH, WINDOW_HEIGHT = 800, 600
WRITE_FAULT = 101
# Room for Wine and SDL to start and show the window on a loaded machine.
START_UP_SECONDS = 60
# Report lines come every 250 ms; this many make sure the loop runs.
LINES_BEFORE_CLOSE = 4


class Failure(Exception):
    pass


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def request_close(display_name, window):
    """Sends the window the WM_DELETE_WINDOW request of a window manager."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_long, ctypes.POINTER(XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = xlib.XOpenDisplay(display_name.encode())
    if not display:
        raise Failure(f"cannot open display {display_name}")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = xlib.XInternAtom(display, b"WM_PROTOCOLS", False)
    event.xclient.format = 32
    event.xclient.data[0] = xlib.XInternAtom(display, b"WM_DELETE_WINDOW", False)
    event.xclient.data[1] = 0  # CurrentTime
    xlib.XSendEvent(display, window, False, 0, ctypes.byref(event))
    xlib.XFlush(display)
    xlib.XCloseDisplay(display)


def program_windows(display_name, program_name):
    """(id, name, width, height, x, y) of each top-level window of the program
    larger than 1 x 1 (Wine also maps 1 x 1 helper windows)."""
    listing = subprocess.run(["xwininfo", "-display", display_name, "-root", "-children"],
                             capture_output=True, text=True, check=True).stdout
    found = []
    for match in re.finditer(
            r"^\s+(0x[0-9a-f]+) (\(has no name\)|\"[^\"]*\"): \(\"([^\"]*)\" \"[^\"]*\"\)"
            r"\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", listing, re.M):
        window, name, instance, width, height, x, y = match.groups()
        if instance.lower() == program_name.lower() and (int(width), int(height)) != (1, 1):
            found.append((int(window, 16), name, int(width), int(height), int(x), int(y)))
    return found


def count_lines(path):
    with open(path, "rb") as output:
        return output.read().count(b"\r\n")


def check_report_lines(prefix, report_check, path):
    with open(path, "rb") as output:
        result = harness.run(prefix.command(report_check), 60, env=prefix.environment(),
                             stdin=output)
    if result.returncode != 0:
        raise Failure("report lines: " + result.stderr.decode(errors="replace").strip())
    print("  " + result.stdout.decode().strip())


def output_paths(scratch):
    """Where run_and_close keeps the program's standard output and error."""
    return os.path.join(scratch, "stdout"), os.path.join(scratch, "stderr")


def run_and_close(prefix, pollmeter, display_name, scratch, environment):
    """Runs the program in `environment`, its output in output_paths(scratch),
    until its window is up and it has written LINES_BEFORE_CLOSE report
    lines, then asks its window to close: the one window (id, name, width,
    height, x, y). Failure unless it ends with status 0 within 30 s."""
    output_path, errors_path = output_paths(scratch)
    with open(output_path, "wb") as output, open(errors_path, "wb") as errors:
        program = subprocess.Popen(prefix.command(pollmeter), stdout=output, stderr=errors,
                                   env=environment)
    try:
        deadline = time.monotonic() + START_UP_SECONDS
        windows = []
        while time.monotonic() < deadline and program.poll() is None:
            windows = program_windows(display_name, os.path.basename(pollmeter))
            if windows and count_lines(output_path) >= LINES_BEFORE_CLOSE:
                break
            time.sleep(0.25)
        if program.poll() is not None:
            raise Failure(f"ended early with status {program.returncode}")
        if len(windows) != 1:
            raise Failure(f"expected one window, found {windows}")
        if count_lines(output_path) < LINES_BEFORE_CLOSE:
            raise Failure("fewer than %d report lines" % LINES_BEFORE_CLOSE)

        request_close(display_name, windows[0][0])
        try:
            status = program.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failure("did not end within 30 s of the close request")
        if status != 0:
            raise Failure(f"ended with status {status} after the close request")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    return windows[0]


def test_window_lines_and_close(prefix, pollmeter, report_check, display_name, scratch):
    """Opens its window, writes CR LF report lines, ends with 0 on a close request."""
    _, name, width, height, x, y = run_and_close(prefix, pollmeter, display_name, scratch,
                                                 prefix.environment())
    if name != "(has no name)":
        raise Failure(f"window has a title: {name}")
    if (width, height) != (WINDOW_WIDTH, WINDOW_HEIGHT):
        raise Failure(f"window is {width}x{height}")
    if (x, y) != ((SCREEN_WIDTH - WINDOW_WIDTH) // 2, (SCREEN_HEIGHT - WINDOW_HEIGHT) // 2):
        raise Failure(f"window is not centred: at {x},{y}")
    check_report_lines(prefix, report_check, output_paths(scratch)[0])


def test_close_under_heap_checking(prefix, pollmeter, display_name, scratch):
    """With Wine's heap checking on, the close still ends the program with 0
    and Wine reports no fault and nothing wrong with the heap. Without the
    checks a block freed twice at exit only corrupts the heap, and the run
    hangs now and then at the C runtime's exit; with them it faults at once."""
    def complaints():
        with open(output_paths(scratch)[1], errors="replace") as errors:
            return "".join([line for line in errors if ":heap:" in line or "Unhandled" in line][:5])

    try:
        run_and_close(prefix, pollmeter, display_name, scratch,
                      prefix.environment(WINEDEBUG="-all,warn+heap"))
    except Failure as failure:
        # A fault leaves the process waiting for Wine's debugger: say where it was.
        raise Failure(f"{failure}; Wine: {complaints() or 'no complaint'}") from None
    found = complaints()
    if found:
        raise Failure("Wine's heap checks: " + found)


def test_full_device(prefix, pollmeter):
    """Standard output on a full device ends the program with error 101."""
    with open("/dev/full", "wb") as full:
        result = harness.run(prefix.command(pollmeter), START_UP_SECONDS,
                             env=prefix.environment(), stdout=full)
    report = result.stderr.decode(errors="replace")
    if result.returncode != WRITE_FAULT:
        raise Failure(f"status {result.returncode}, expected {WRITE_FAULT}; stderr: {report}")
    # Standard error is in text mode, so its lines end with CR LF.
    if not re.match(r"Runtime error 101 at \$[0-9A-F]{16}\r\n  at probe/", report):
        raise Failure("no run-time error report on standard error: " + report)


def main():
    if len(sys.argv) < 4:
        print("usage: windows_end_to_end.py WINE REPORT_CHECK_EXE PROGRAM_EXE...", file=sys.stderr)
        return 2
    wine, report_check, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = 0
    with harness.wine_on_xvfb(wine) as (server, scratch, prefix):
        for pollmeter in programs:
            label = os.path.join(os.path.basename(os.path.dirname(pollmeter)),
                                 os.path.basename(pollmeter))
            # Each program's output in a folder of its own.
            output_folder = tempfile.mkdtemp(dir=scratch)
            cases = [
                (f"{label}: window, CR LF report lines, status 0 on close",
                 lambda: test_window_lines_and_close(prefix, pollmeter, report_check,
                                                     server.display, output_folder)),
                (f"{label}: standard output on a full device",
                 lambda: test_full_device(prefix, pollmeter)),
            ]
            # The quit path is the probe's and SDL's, the same in every program
            # of a set: the first one checks it.
            if pollmeter == programs[0]:
                heap_folder = tempfile.mkdtemp(dir=scratch)
                cases.append((f"{label}: status 0 on close under Wine's heap checking",
                              lambda: test_close_under_heap_checking(
                                  prefix, pollmeter, server.display, heap_folder)))
            failures += harness.run_cases(cases, expected=(Failure, subprocess.TimeoutExpired))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
