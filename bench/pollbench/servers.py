"""Display servers for the programs under measurement.

A server is started by its constructor, which raises BenchError when it does
not come up, and offers `environment(**extra)`, the environment in which a
program (or the injector) talks to it and to nothing else, and `close()`.
"""

import os
import select
import subprocess
import time

from .common import BenchError


class Xvfb:
    """A private X server; the display number is chosen by the server."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.close()
                raise BenchError("Xvfb did not start")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def environment(self, **extra):
        """The caller's environment, on this display, without SDL's variables."""
        environment = {k: v for k, v in os.environ.items()
                       if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("SDL_")}
        environment.update(DISPLAY=self.display, SDL_VIDEODRIVER="x11")
        environment.update(extra)
        return environment

    def close(self):
        stop(self.process)


def stop(process):
    """SIGTERM to a server still running, SIGKILL if it lingers."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
