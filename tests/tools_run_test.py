"""tools/run as a user meets it: a display variable that no server answers
is refused with a message that says what SDL would do instead, before any
line is written; SDL_VIDEODRIVER naming that driver asks for it; a display
that answers is named with the driver SDL takes on it; --seconds ends the
program as Ctrl-C does, with status 0.

tools/run is run from a copy of the project's tools/ beside a build/ that
holds the built pollmeter and pollmeter-sdl-check, with a cmake on PATH that
builds nothing: the build is not what is tested, and the tree under test is
left alone.

Environment: Xvfb on PATH (a private one, display number chosen by the
server); python3, timeout (coreutils); no network. Every wait has a deadline.

    tools_run_test.py POLLMETER POLLMETER_SDL_CHECK
"""

import os
import re
import shutil
import stat
import sys
import tempfile

from harness import ROOT, HarnessError, Xvfb, environment, run, run_cases

REPORT_LINE = re.compile(rb"^time: \d+\.\d{3}ms \| sample: +\d+ \| events: *\d+$")


def runner(folder, program, sdl_check):
    """The tools/run of a tree in `folder` over the built programs; returns
    the function that runs it with (arguments, settings)."""
    shutil.copytree(os.path.join(ROOT, "tools"), os.path.join(folder, "tools"))
    build = os.path.join(folder, "build")
    os.mkdir(build)
    open(os.path.join(build, "CMakeCache.txt"), "w").close()
    os.symlink(program, os.path.join(build, "pollmeter"))
    os.symlink(sdl_check, os.path.join(build, "pollmeter-sdl-check"))
    stub = os.path.join(folder, "bin")
    os.mkdir(stub)
    cmake = os.path.join(stub, "cmake")
    with open(cmake, "w") as script:
        script.write("#!/bin/sh\nexit 0\n")
    os.chmod(cmake, stat.S_IRWXU)

    def tools_run(arguments, settings):
        env = environment(dict(settings, PATH=stub + os.pathsep + os.environ["PATH"]))
        result = run([os.path.join(folder, "tools", "run"), *arguments], timeout=60, env=env)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")
    return tools_run


def absent_display():
    """A display number that no X server holds: far above those that servers
    choosing their own number take, and without a socket."""
    for number in range(59000 + os.getpid() % 400, 60000):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            return f":{number}"
    raise HarnessError("no free display number to name")


def expect(outcome, status, in_errors, lines):
    """Checks (status, output, errors) of a run: its status, a text (or
    each of several) on standard error, and whether report lines (and only
    those) came out."""
    returned, output, errors = outcome
    if returned != status:
        raise HarnessError(f"status {returned}, not {status}: {errors}")
    for text in (in_errors,) if isinstance(in_errors, str) else in_errors:
        if text not in errors:
            raise HarnessError(f"standard error lacks {text!r}: {errors}")
    written = output.splitlines()
    if lines and (not written or not all(REPORT_LINE.match(line) for line in written)):
        raise HarnessError(f"not report lines alone: {output[:300]!r}")
    if not lines and written:
        raise HarnessError(f"lines written where none may be: {output[:300]!r}")


def main():
    program, sdl_check = sys.argv[1:3]
    with tempfile.TemporaryDirectory(prefix="pollmeter-tools-run-") as folder:
        tools_run = runner(folder, program, sdl_check)
        absent = absent_display()
        runtime = os.path.join(folder, "runtime")
        os.mkdir(runtime, 0o700)
        refusal = "draws nowhere and drains at a fraction of a display's cost"

        def display_without_server():
            expect(tools_run(["--seconds", "1"], {"DISPLAY": absent}), 1,
                   f"run: no display server answers (DISPLAY={absent}): SDL would run on its offscreen video "
                   f"driver, which {refusal}", lines=False)

        def wayland_display_without_compositor():
            expect(tools_run(["--seconds", "1"], {"WAYLAND_DISPLAY": "wayland-none", "XDG_RUNTIME_DIR": runtime}), 1,
                   "run: no display server answers (WAYLAND_DISPLAY=wayland-none): SDL would run on its offscreen",
                   lines=False)

        def offscreen_asked_for():
            expect(tools_run(["--seconds", "1"], {"DISPLAY": absent, "SDL_VIDEODRIVER": "offscreen"}), 0,
                   f"run: SDL's video driver is offscreen (DISPLAY={absent} SDL_VIDEODRIVER=offscreen)", lines=True)

        def asked_driver_that_cannot_start():
            expect(tools_run(["--seconds", "1"], {"DISPLAY": absent, "SDL_VIDEODRIVER": "x11"}), 1,
                   # SDL's own words between the two.
                   ("run: SDL's video did not start: ", f" (DISPLAY={absent} SDL_VIDEODRIVER=x11)\n"),
                   lines=False)

        def display_that_answers():
            # SDL_VIDEODRIVER unset, as a user has it: SDL picks the driver.
            with Xvfb() as server:
                expect(tools_run(["--seconds", "1.5", "pollmeter"], {"DISPLAY": server.display}), 0,
                       f"run: SDL's video driver is x11 (DISPLAY={server.display})\n", lines=True)

        def seconds_not_a_number():
            for seconds in ("0", "-1", "ten", "1e3"):
                expect(tools_run(["--seconds", seconds], {"DISPLAY": absent}), 2,
                       f"run: --seconds: not a number of seconds above 0: {seconds}\n", lines=False)

        return 1 if run_cases([
            ("a DISPLAY that no server answers is refused", display_without_server),
            ("a WAYLAND_DISPLAY that no compositor answers is refused", wayland_display_without_compositor),
            ("SDL_VIDEODRIVER=offscreen asks for that driver", offscreen_asked_for),
            ("a driver that SDL_VIDEODRIVER asks for and cannot start is SDL's error", asked_driver_that_cannot_start),
            ("a display that answers is named with SDL's driver, and --seconds ends the run with 0",
             display_that_answers),
            ("--seconds takes a number of seconds above 0", seconds_not_a_number),
        ]) else 0


if __name__ == "__main__":
    sys.exit(main())
