"""bench/'s pollmeter-inject puts every kind of input into a real probe's
window as the sweep's injector does: each request of K injections of a kind
is counted by the probe as K times that kind's SDL events (a key 3 on SDL 2,
a click 2, a wheel step or a motion 1), and nothing more, whether the window
is named by its process or found at the screen's middle.

Environment: Xvfb on PATH (a private one, display number chosen by the
server); python3; no network. Every wait has a deadline.

    inject_events_test.py POLLMETER_1000 POLLMETER_INJECT
"""

import subprocess
import sys

from harness import HarnessError, ProgramRun, Xvfb, run_cases

# (request's kind, K, SDL events each) for the probe built against SDL 2.
REQUESTS = (("motions", 30, 1), ("keys", 20, 3), ("buttons", 20, 2), ("wheel", 20, 1),
            ("", 30, 1))


class Probe(ProgramRun):
    """pollmeter-1000, whose every line counts the events of one drain."""

    def parse(self, text):
        return (int(text.rsplit("events:", 1)[1]),)


def request(injector, text):
    """Has pollmeter-inject make the injections of one line `text`."""
    injector.stdin.write(f"{text}\n".encode())
    injector.stdin.flush()
    reply = injector.stdout.readline().decode()
    if reply != f"injected {text.split()[-1]}\n":
        raise HarnessError(f"pollmeter-inject answered {reply!r} to {text!r}")


def events_after(probe):
    """The events of the drains up to the next one that counts none."""
    total = 0
    while True:
        _, _, events = probe.wait_line(10)
        if events == 0:
            return total
        total += events


def case(program, inject, by_pid):
    def check():
        with Xvfb() as server:
            probe = Probe(program, server.environment())
            injector = None
            try:
                probe.wait_line(30)
                arguments = [str(probe.pid())] if by_pid else []
                injector = subprocess.Popen([inject] + arguments, env=server.environment(),
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                # The aim at the window: its own events, none of those counted below.
                request(injector, "0")
                events_after(probe)
                for kind, count, each in REQUESTS:
                    request(injector, f"{kind} {count}".strip())
                    counted = events_after(probe)
                    if counted != count * each:
                        raise HarnessError(f"{kind or 'a bare count'} {count}: {counted} events, "
                                           f"not {count * each}")
                probe.stop()
            finally:
                probe.kill()
                if injector is not None:
                    injector.stdin.close()
                    if injector.wait(10) != 0:
                        raise HarnessError(f"pollmeter-inject: status {injector.returncode}")
    return check


def malformed(inject):
    def check():
        with Xvfb() as server:
            for text in ("taps 3", "keys -1", "keys", "3x"):
                result = subprocess.run([inject, "1"], input=f"{text}\n".encode(),
                                        env=server.environment(), capture_output=True, timeout=30)
                if result.returncode != 2:
                    raise HarnessError(f"{text!r}: status {result.returncode}, not 2")
    return check


def main():
    program, inject = sys.argv[1:3]
    return 1 if run_cases([
        ("each kind into the window of the probe's pid", case(program, inject, True)),
        ("each kind into the window at the screen's middle", case(program, inject, False)),
        ("a malformed request is refused", malformed(inject)),
    ]) else 0


if __name__ == "__main__":
    sys.exit(main())
