"""The video back ends beside X11 on which the benchmarks run a program:
Weston nested in the session's Xvfb, SDL's offscreen driver, and the Windows
build under Wine on that Xvfb.

Each offers `environment()`, in which a program talks to that back end and to
nothing else, and `close()`. Wine also has a `command(program)`.
"""

import os
import shutil
import subprocess
import time

from .common import ROOT, BenchError
from .servers import stop


def _clean_environment():
    """The caller's environment without display and SDL variables."""
    return {k: v for k, v in os.environ.items()
            if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR")
            and not k.startswith("SDL_")}


class Weston:
    """A Weston compositor as a window of the X server `display`, with a
    private XDG_RUNTIME_DIR under `workdir`. (Under Weston's headless
    backend SDL 2.26's Wayland driver crashes in SDL_CreateWindow.)"""

    SOCKET = "wayland-pollmeter-bench"

    def __init__(self, display, workdir):
        self.runtime = os.path.join(workdir, "wayland-runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.log = os.path.join(self.runtime, "weston.log")
        environment = _clean_environment()
        environment.update(DISPLAY=display, XDG_RUNTIME_DIR=self.runtime)
        self.process = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", "--no-config",
             "--idle-time=0", "--width=1024", "--height=768", f"--socket={self.SOCKET}",
             f"--log={self.log}"],
            env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        # A client that connects before Weston runs its loop waits for it.
        socket = os.path.join(self.runtime, self.SOCKET)
        deadline = time.monotonic() + 30
        while not os.path.exists(socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise BenchError(f"weston did not open its socket (log: {self.log})")
            time.sleep(0.05)

    def environment(self):
        environment = _clean_environment()
        environment.update(WAYLAND_DISPLAY=self.SOCKET, XDG_RUNTIME_DIR=self.runtime,
                           SDL_VIDEODRIVER="wayland")
        return environment

    def close(self):
        stop(self.process)


class Offscreen:
    """SDL's offscreen video driver: no display server at all."""

    def environment(self):
        environment = _clean_environment()
        environment.update(SDL_VIDEODRIVER="offscreen")
        return environment

    def close(self):
        pass


class Wine:
    """A Wine prefix of its own under `workdir`, its desktop on the X server
    `display`. Making the prefix takes tens of seconds."""

    def __init__(self, display, workdir):
        if shutil.which("wine") is None:
            raise BenchError("wine is not installed")
        self.variables = dict(
            DISPLAY=display, WINEPREFIX=os.path.join(workdir, "wine"), WINEDEBUG="-all",
            WINEARCH="win64",
            # No sound card: Wine's null audio driver, not ALSA's complaints.
            WINEDLLOVERRIDES="winealsa.drv,winepulse.drv,wineoss.drv=d")
        boot = subprocess.run(["wineboot", "-i"], env=self.environment(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        subprocess.run(["wineserver", "-w"], env=self.environment(), timeout=300)
        if boot.returncode != 0:
            raise BenchError(f"wineboot: exit status {boot.returncode}")
        # One server up until close(), so that no run starts while it exits
        # after the one before (see tools/wine-keep-server).
        subprocess.run([os.path.join(ROOT, "tools", "wine-keep-server")], env=self.environment(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True, timeout=120)

    def environment(self):
        environment = _clean_environment()
        environment.update(self.variables)
        return environment

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.environment(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
