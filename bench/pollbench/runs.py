"""One run of a program under measurement, its report lines read as they come."""

import os
import select
import signal
import subprocess
import time

from .common import BenchError, parse_line


class Run:
    """One program, optionally under a tracer, with its report lines read as
    they come. The program itself (not the tracer) gets SIGTERM at the end,
    which SDL turns into a quit: it must then exit with status 0."""

    def __init__(self, program, environment, wrapper=(), stderr_path=None):
        self.program = program
        self.name = os.path.basename(program)
        # valgrind runs the program in its own process; the others trace a child.
        self.wrapped = bool(wrapper) and os.path.basename(wrapper[0]) in ("strace", "ltrace")
        self.stderr_path = stderr_path or os.devnull
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                list(wrapper) + [program], env=environment, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=stderr)
        self.started = time.monotonic()
        self.buffer = b""
        self.lines = []  # (monotonic arrival, wall arrival, ms, ticks, events)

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
        raise BenchError(f"{self.name}: the traced program did not start")

    def next_line(self, timeout):
        """The next report line, or None when none came within `timeout` s."""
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
                raise BenchError(f"{self.name}: ended early (status {self.process.wait()})")
            self.buffer += chunk
        text, _, self.buffer = self.buffer.partition(b"\n")
        line = (time.monotonic(), time.time()) + parse_line(text.decode() + "\n", self.name)
        self.lines.append(line)
        return line

    def line_pending(self):
        return b"\n" in self.buffer or bool(select.select([self.process.stdout], [], [], 0)[0])

    def wait_line(self, timeout):
        line = self.next_line(timeout)
        if line is None:
            raise BenchError(f"{self.name}: no report line within {timeout:.0f} s")
        return line

    def lines_for(self, seconds, timeout=10):
        """Every line that arrives within the next `seconds`."""
        end = time.monotonic() + seconds
        got = []
        while time.monotonic() < end:
            line = self.next_line(max(0.0, end - time.monotonic()))
            if line is not None:
                got.append(line)
        return got

    def stop(self, timeout=60):
        """The end asked for (request_end), the rest of the output checked,
        status 0 required."""
        self.request_end()
        rest = b""
        deadline = time.monotonic() + timeout
        while True:
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0, deadline - time.monotonic()))
            chunk = os.read(self.process.stdout.fileno(), 65536) if ready else None
            if chunk is None:
                self.process.kill()
                self.process.wait()
                raise BenchError(f"{self.name}: did not end within {timeout} s of the "
                                 "request to end")
            if not chunk:
                break
            rest += chunk
        self.buffer += rest
        while b"\n" in self.buffer:
            text, _, self.buffer = self.buffer.partition(b"\n")
            self.lines.append((time.monotonic(), time.time()) +
                              parse_line(text.decode() + "\n", self.name))
        if self.buffer:
            raise BenchError(f"{self.name}: output ends inside a line: {self.buffer!r}")
        status = self.process.wait(timeout)
        if status != 0:
            raise BenchError(f"{self.name}: exit status {status} after the request to end")

    def request_end(self):
        """SIGTERM to the program itself, which SDL turns into a quit."""
        os.kill(self.pid(), signal.SIGTERM)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def cpu_seconds(pid):
    """utime + stime of the whole process, in seconds."""
    with open(f"/proc/{pid}/stat") as text:
        fields = text.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
