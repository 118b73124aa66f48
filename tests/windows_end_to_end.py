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
program asked for.

  windows_end_to_end.py WINE REPORT_CHECK_EXE PROGRAM_EXE...

The PROGRAM_EXEs are one set, such as the three programs on SDL 2 or on
SDL 3, each with its SDL DLL beside it; they run one after another, and each
faces these cases:
- the program opens one untitled 800 x 600 window centred on the screen;
- what it writes to standard output is whole report lines with CR LF,
  checked by report_check.exe against the one report grammar;
- a WM_DELETE_WINDOW request to its X11 window (what a window manager sends
  when the user closes it) ends it with status 0;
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

SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024
WINDOW_WIDTH, WINDOW_HEIGHT = 800, 600
WRITE_FAULT = 101
# Room for Wine and SDL to start and show the window on a loaded machine.
START_UP_SECONDS = 60
# Report lines come every 250 ms; this many make sure the loop runs.
LINES_BEFORE_CLOSE = 4
# Keeps a prefix's wineserver up for a run of Wine programs.
KEEP_WINE_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "wine-keep-server")


class Failure(Exception):
    pass


def start_xvfb():
    """A private Xvfb and its display name, once the server is ready."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
         f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp"],
        pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        server.kill()
        raise Failure("Xvfb did not report a display number")
    return server, ":" + number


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


def check_report_lines(wine, report_check, path, environment):
    with open(path, "rb") as output:
        result = subprocess.run([wine, report_check], stdin=output, capture_output=True,
                                env=environment, timeout=60)
    if result.returncode != 0:
        raise Failure("report lines: " + result.stderr.decode(errors="replace").strip())
    print("  " + result.stdout.decode().strip())


def test_window_lines_and_close(wine, pollmeter, report_check, environment, display_name, scratch):
    """Opens its window, writes CR LF report lines, ends with 0 on a close request."""
    output_path = os.path.join(scratch, "stdout")
    with open(output_path, "wb") as output, open(os.path.join(scratch, "stderr"), "wb") as errors:
        program = subprocess.Popen([wine, pollmeter], stdout=output, stderr=errors,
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
        window, name, width, height, x, y = windows[0]
        if name != "(has no name)":
            raise Failure(f"window has a title: {name}")
        if (width, height) != (WINDOW_WIDTH, WINDOW_HEIGHT):
            raise Failure(f"window is {width}x{height}")
        if (x, y) != ((SCREEN_WIDTH - WINDOW_WIDTH) // 2, (SCREEN_HEIGHT - WINDOW_HEIGHT) // 2):
            raise Failure(f"window is not centred: at {x},{y}")
        if count_lines(output_path) < LINES_BEFORE_CLOSE:
            raise Failure("fewer than %d report lines" % LINES_BEFORE_CLOSE)

        request_close(display_name, window)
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
    check_report_lines(wine, report_check, output_path, environment)


def test_full_device(wine, pollmeter, environment):
    """Standard output on a full device ends the program with error 101."""
    with open("/dev/full", "wb") as full:
        result = subprocess.run([wine, pollmeter], stdout=full, stderr=subprocess.PIPE,
                                env=environment, timeout=START_UP_SECONDS)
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
    server, display_name = start_xvfb()
    environment = dict(os.environ, DISPLAY=display_name, WINEDEBUG="-all",
                       # No sound card here; Wine's null audio driver keeps its
                       # ALSA messages off standard error.
                       WINEDLLOVERRIDES="winealsa.drv,winepulse.drv,wineoss.drv=d")
    for variable in [v for v in environment if v.startswith("SDL_")]:
        del environment[variable]
    failures = 0
    try:
        with tempfile.TemporaryDirectory() as scratch:
            # Wine writes a changed registry file anew and renames it into
            # place, so the links leave the shared prefix as it was.
            prefix = os.path.join(scratch, "wine")
            subprocess.run(["cp", "-al", os.environ["WINEPREFIX"], prefix], check=True)
            environment["WINEPREFIX"] = prefix
            # The copy's own server, up until the end, so that no run below
            # starts while it exits after the one before; its first client
            # puts the desktop on this Xvfb (see tools/wine-keep-server).
            subprocess.run([KEEP_WINE_SERVER], env=dict(environment, WINE=wine),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True, timeout=120)
            for pollmeter in programs:
                label = os.path.join(os.path.basename(os.path.dirname(pollmeter)),
                                     os.path.basename(pollmeter))
                # Each program's output in a folder of its own.
                output_folder = tempfile.mkdtemp(dir=scratch)
                for name, run in [
                    ("window, CR LF report lines, status 0 on close",
                     lambda: test_window_lines_and_close(wine, pollmeter, report_check,
                                                         environment, display_name,
                                                         output_folder)),
                    ("standard output on a full device",
                     lambda: test_full_device(wine, pollmeter, environment)),
                ]:
                    try:
                        run()
                        print(f"PASS {label}: {name}")
                    except (Failure, subprocess.TimeoutExpired) as failure:
                        failures += 1
                        print(f"FAIL {label}: {name}: {failure}")
            subprocess.run(["wineserver", "-k"], env=environment, check=False)
    finally:
        server.terminate()
        server.wait()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
