"""The one harness of the Python scripts that start processes: the display
servers, the Wine prefixes and the program runs of tests/windows_*.py and of
the benchmarks (bench/pollbench puts this folder on sys.path). The C++ tests'
counterpart is harness.h.

    Xvfb          a private X server, display number chosen by the server
                  through -displayfd
    Weston        a Wayland compositor nested in an X server, or headless,
                  with a private XDG_RUNTIME_DIR
    Offscreen     SDL's offscreen video driver: no display server at all
    WinePrefix    a Wine prefix of its own (a hard-linked copy of a prepared
                  one, or a new one), its wineserver kept up by
                  tools/wine-keep-server
    wine_on_xvfb  the Windows tests' set-up: a private Xvfb and a copy of
                  the prefix that WINEPREFIX names on it
    ProgramRun    a program whose standard output is read line by line as it
                  comes, ended with SIGTERM
    run           a program run to its end, its output captured
    run_cases     named cases run in turn, PASS or FAIL printed for each

Each server is started by its constructor, which raises HarnessError when it
does not come up, offers `environment(...)`, the environment in which a
program talks to it and to nothing else, and `close()`; each is also a
context manager that closes it. Every wait has a deadline.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Keeps a prefix's wineserver up for a run of Wine programs.
KEEP_WINE_SERVER = os.path.join(ROOT, "tools", "wine-keep-server")

# The screen of every private Xvfb.
SCREEN_WIDTH, SCREEN_HEIGHT = 1280, 1024
# What a display server's environment replaces of the caller's.
DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")
# No sound card on a test machine: Wine's null audio driver keeps ALSA's
# messages off standard error.
WINE_AUDIO_OFF = "winealsa.drv,winepulse.drv,wineoss.drv=d"


class HarnessError(Exception):
    """A server, a prefix or a program did not start, or ended as it must not."""


def environment(settings=None, drop=DISPLAY_VARIABLES):
    """The caller's environment without SDL's variables and those named in
    `drop`, with `settings` (a dict) on top: SDL sees only the server and
    hints given, on every machine."""
    result = {name: value for name, value in os.environ.items()
              if name not in drop and not name.startswith("SDL_")}
    result.update(settings or {})
    return result


def stop(process, grace=10):
    """SIGTERM to a process still running, SIGKILL if it lingers `grace` s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class _Server:
    """What every server shares: closed on leaving a `with` block."""

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def close(self):
        pass


class Xvfb(_Server):
    """A private X server (SCREEN_WIDTH x SCREEN_HEIGHT x 24, no TCP
    listener); the display number is chosen by the server, which writes it
    once it accepts connections (30 s at most)."""

    def __init__(self, timeout=30):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            # -noreset: a client that connects while the server resets
            # after its last client left is refused (see harness.cc).
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        # Xvfb keeps the descriptor open: read up to the line end only.
        number = b""
        deadline = time.monotonic() + timeout
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.close()
                raise HarnessError("Xvfb did not report a display number (is Xvfb on PATH?)")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def environment(self, **extra):
        """The caller's environment on this display through SDL's X11 driver,
        without SDL's variables, with `extra` on top. XDG_RUNTIME_DIR stays,
        as in the benchmarks' figures: SDL's audio may find a sound server
        through it."""
        return environment(dict(DISPLAY=self.display, SDL_VIDEODRIVER="x11", **extra),
                           drop=("DISPLAY", "WAYLAND_DISPLAY"))

    def close(self):
        stop(self.process)


class Weston(_Server):
    """A Weston compositor (pixman renderer, no weston.ini, no idle
    blanking) with a private XDG_RUNTIME_DIR under `workdir`: a window of
    the X server `display`, or headless when `display` is None. (Under the
    headless backend, which has no input seat, SDL 2.26's Wayland driver
    crashes in SDL_CreateWindow.)"""

    SOCKET = "wayland-pollmeter"

    def __init__(self, display, workdir, timeout=30):
        self.runtime = os.path.join(workdir, "wayland-runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.log = os.path.join(self.runtime, "weston.log")
        settings = dict(XDG_RUNTIME_DIR=self.runtime)
        if display is None:
            backend = "headless-backend.so"
        else:
            backend = "x11-backend.so"
            settings.update(DISPLAY=display)
        self.process = subprocess.Popen(
            ["weston", f"--backend={backend}", "--use-pixman", "--no-config",
             "--idle-time=0", "--width=1024", "--height=768", f"--socket={self.SOCKET}",
             f"--log={self.log}"],
            env=environment(settings), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        # A client that connects before Weston runs its loop waits for it, so
        # the socket is enough to go on.
        socket = os.path.join(self.runtime, self.SOCKET)
        deadline = time.monotonic() + timeout
        while not os.path.exists(socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise HarnessError(f"weston did not open its socket (log: {self.log})")
            time.sleep(0.05)

    def environment(self, **extra):
        """The caller's environment on this compositor through SDL's Wayland
        driver, with no DISPLAY, without SDL's variables, and without
        libdecor for every SDL alike: Weston offers no server-side
        decorations, and SDL 3.4 waits for its window's first configure in
        libdecor_dispatch(-1), which blocks for good when the event was
        already queued (about 1 run in 40 under load; see
        waylandEnvironment in tests/end_to_end_test.cc)."""
        return environment(dict(WAYLAND_DISPLAY=self.SOCKET, XDG_RUNTIME_DIR=self.runtime,
                                SDL_VIDEODRIVER="wayland", SDL_VIDEO_WAYLAND_ALLOW_LIBDECOR="0",
                                **extra))

    def close(self):
        stop(self.process)


class Offscreen(_Server):
    """SDL's offscreen video driver: no display server at all."""

    def environment(self, **extra):
        return environment(dict(SDL_VIDEODRIVER="offscreen", **extra))


class WinePrefix(_Server):
    """A Wine prefix of its own in `folder`/wine, its desktop on the X server
    `display`, with its own wineserver kept up until close() by
    tools/wine-keep-server, so that no run starts while the server exits
    after the one before. `copy_of` names a prepared prefix to copy with
    hard links (Wine writes a changed registry file anew and renames it into
    place, so the links leave that prefix as it was); without it a new
    prefix is made, which takes tens of seconds. `wine` is the launcher."""

    def __init__(self, display, folder, copy_of=None, wine="wine"):
        if shutil.which(wine) is None:
            raise HarnessError(f"{wine} is not installed")
        self.wine = wine
        self.variables = dict(DISPLAY=display, WINEPREFIX=os.path.join(folder, "wine"),
                              WINEDEBUG="-all", WINEARCH="win64", WINEDLLOVERRIDES=WINE_AUDIO_OFF)
        if copy_of is not None:
            subprocess.run(["cp", "-al", copy_of, self.variables["WINEPREFIX"]], check=True)
        else:
            boot = subprocess.run(["wineboot", "-i"], env=self.environment(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=300)
            subprocess.run(["wineserver", "-w"], env=self.environment(), timeout=300)
            if boot.returncode != 0:
                raise HarnessError(f"wineboot: exit status {boot.returncode}")
        # Its first client also puts the desktop on `display`.
        subprocess.run([KEEP_WINE_SERVER], env=self.environment(WINE=wine),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)

    def environment(self, **extra):
        """The caller's environment in this prefix on its display, without
        SDL's variables, with `extra` on top."""
        return environment(dict(self.variables, **extra))

    def command(self, program, *arguments):
        """The command line that runs the Windows `program` in this prefix."""
        return [self.wine, program, *arguments]

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


@contextlib.contextmanager
def wine_on_xvfb(wine):
    """(server, scratch, prefix): a private Xvfb, a scratch folder, and in it
    a WinePrefix copied from the prepared one that WINEPREFIX names, its
    desktop on that Xvfb; all three ended on leaving the block, the prefix's
    wineserver first."""
    with Xvfb() as server, tempfile.TemporaryDirectory() as scratch, \
            WinePrefix(server.display, scratch, copy_of=os.environ["WINEPREFIX"],
                       wine=wine) as prefix:
        yield server, scratch, prefix


def run(command, timeout, env=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
    """`command` run to its end (killed after `timeout` s, which raises
    subprocess.TimeoutExpired), its standard error and, unless `stdout` says
    otherwise, its standard output captured as bytes."""
    return subprocess.run(command, env=env, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=timeout, check=False)


def run_cases(cases, expected=(HarnessError,)):
    """Runs each (name, function) of `cases` in turn and prints "PASS name",
    or "FAIL name: why" for an exception of the types `expected`; returns how
    many failed."""
    failures = 0
    for name, case in cases:
        try:
            case()
            print(f"PASS {name}")
        except expected as failure:
            failures += 1
            print(f"FAIL {name}: {failure}")
    return failures


class ProgramRun:
    """One program, optionally under a tracer (`wrapper`), with standard
    input /dev/null, standard error to `stderr_path` (default /dev/null) and
    its standard output read line by line as it comes; lines ending with
    CR LF (`crlf`, a Windows program's) are read as ending with LF. Each
    line is kept in `lines` as (monotonic arrival, wall arrival) +
    parse(text). The program itself (not the tracer) gets SIGTERM at the
    end, which SDL turns into a quit: it must then exit with status 0."""

    def __init__(self, program, environment, wrapper=(), stderr_path=None, crlf=False):
        self.program = program
        self.name = os.path.basename(program)
        # valgrind runs the program in its own process; the others trace a child.
        self.wrapped = bool(wrapper) and os.path.basename(wrapper[0]) in ("strace", "ltrace")
        self.crlf = crlf
        self.stderr_path = stderr_path or os.devnull
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                list(wrapper) + [program], env=environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=stderr)
        self.started = time.monotonic()
        self.buffer = b""
        self.lines = []

    def parse(self, text):
        """What `lines` keeps of a line `text` (LF included) beside its arrival."""
        return (text,)

    def pid(self):
        """The program's own pid: the tracer's child when it runs under one."""
        if not self.wrapped:
            return self.process.pid
        children = f"/proc/{self.process.pid}/task/{self.process.pid}/children"
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(children) as text:
                    pids = text.read().split()
                if pids:
                    return int(pids[0])
            except OSError:
                pass
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        raise HarnessError(f"{self.name}: the traced program did not start")

    def _take(self, chunk):
        self.buffer += chunk
        if self.crlf:
            # Over the whole buffer, for a chunk that ends between CR and LF.
            self.buffer = self.buffer.replace(b"\r\n", b"\n")

    def _keep(self, text):
        line = (time.monotonic(), time.time()) + self.parse(text.decode() + "\n")
        self.lines.append(line)
        return line

    def next_line(self, timeout):
        """The next line, or None when none came within `timeout` s;
        HarnessError when the output ends first."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise HarnessError(f"{self.name}: ended early (status {self.process.wait()})")
            self._take(chunk)
        text, _, self.buffer = self.buffer.partition(b"\n")
        return self._keep(text)

    def line_pending(self):
        """Whether a line, or part of one, can be read without waiting."""
        return b"\n" in self.buffer or bool(select.select([self.process.stdout], [], [], 0)[0])

    def wait_line(self, timeout):
        """The next line; HarnessError when none came within `timeout` s."""
        line = self.next_line(timeout)
        if line is None:
            raise HarnessError(f"{self.name}: no report line within {timeout:.0f} s")
        return line

    def lines_for(self, seconds):
        """Every line that arrives within the next `seconds`."""
        end = time.monotonic() + seconds
        got = []
        while time.monotonic() < end:
            line = self.next_line(max(0.0, end - time.monotonic()))
            if line is not None:
                got.append(line)
        return got

    def _still_open(self):
        """Why the output has not ended, in words: whether the program still
        runs, and which processes hold the write end of its output (a Wine
        service or desktop started by the program would)."""
        running = self.process.poll() is None
        pipe = os.readlink(f"/proc/self/fd/{self.process.stdout.fileno()}")
        holders = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if int(pid) == os.getpid():
                    continue
                fds = os.listdir(f"/proc/{pid}/fd")
                if any(os.readlink(f"/proc/{pid}/fd/{fd}") == pipe for fd in fds):
                    with open(f"/proc/{pid}/cmdline", "rb") as text:
                        command = text.read().replace(b"\0", b" ").decode(errors="replace").strip()
                    holders.append(f"{pid} {command}")
            except OSError:
                continue
        state = (f"it still runs (pid {self.process.pid})" if running
                 else f"it ended with status {self.process.returncode}")
        return f"{state}; its output is held open by: {', '.join(holders) or 'no process'}"

    def request_end(self):
        """SIGTERM to the program itself, which SDL turns into a quit."""
        os.kill(self.pid(), signal.SIGTERM)

    def stop(self, timeout=60):
        """The end asked for (request_end), the rest of the output read into
        `lines`, status 0 required."""
        self.request_end()
        deadline = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0, deadline - time.monotonic()))
            chunk = os.read(self.process.stdout.fileno(), 65536) if ready else None
            if chunk is None:
                why = self._still_open()
                self.process.kill()
                self.process.wait()
                raise HarnessError(f"{self.name}: did not end within {timeout} s of the request to end; {why}")
            if not chunk:
                break
            self._take(chunk)
        while b"\n" in self.buffer:
            text, _, self.buffer = self.buffer.partition(b"\n")
            self._keep(text)
        if self.buffer:
            raise HarnessError(f"{self.name}: output ends inside a line: {self.buffer!r}")
        status = self.process.wait(timeout)
        if status != 0:
            raise HarnessError(f"{self.name}: exit status {status} after the request to end")

    def kill(self):
        """SIGKILL to the program (or its tracer) if it still runs."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
