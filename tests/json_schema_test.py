"""Every JSON document that pollmeter-summary and pollmeter-sweep write is one
that docs/summary.schema.json describes: schema 1 as its first member, and
no member the schema does not name, as its closed objects refuse others.

Environment: python3 with jsonschema (Debian's python3-jsonschema; the
test is skipped, status 77, without it); perf for the profile's case, which
says so and checks nothing more where perf cannot run; Xvfb for the duet
sweep's case, the two probes of a duet on one X server; the other sweeps
need no display: they run pollmeter on SDL's offscreen driver, and the
sweep's fake probe.
Writes its
captures to a temporary directory. Its runs are those of the one Python test
harness, harness.py beside this file.

    json_schema_test.py SCHEMA POLLMETER_SUMMARY POLLMETER_SWEEP POLLMETER SWEEP_FAKE_PROBE
"""

import json
import os
import random
import sys
import tempfile

try:
    import jsonschema
    import jsonschema.exceptions
except ImportError:
    jsonschema = None

from harness import HarnessError, Offscreen, Xvfb, run, run_cases

# Every run ends well within this, on a busy machine too.
TIMEOUT = 120


def report_line(microseconds, frequency, events=0):
    """A report line of a drain of whole `microseconds` at a counter of
    `frequency` Hz, a multiple of 1 MHz: its milliseconds exact."""
    ticks = microseconds * frequency // 1_000_000
    return f"time: {microseconds // 1000}.{microseconds % 1000:03d}ms | sample: {ticks:5d} | events:{events:3d}\n"


def capture(lines, frequency=1_000_000_000, scale=1.0, seed=1):
    """`lines` drains of 10 to 16 us times `scale`, every fifth line with events."""
    draw = random.Random(seed)
    return "".join(report_line(round(draw.randint(10, 16) * scale), frequency, 2 if line % 5 == 0 else 0)
                   for line in range(1, lines + 1))


def stalling(lines):
    """A capture with a drain of about 2.4 ms every eight lines."""
    draw = random.Random(7)
    return "".join(report_line(2400 + draw.randint(0, 50) if line % 8 == 3 else draw.randint(10, 16), 1_000_000)
                   for line in range(1, lines + 1))


# A run that ended with a run-time error report, its heap-use summary after
# it: texts of the programs' own, left out of the figures.
FAILED_RUN = ("Runtime error 215 at $000055d0c0ffee00\n"
              "  at probe/report_line.cc:133 in void writeReportLine()\n"
              "  called from $000055d0c0ffee10 runProbe() at probe/probe_loop.h:21\n\n"
              "Heap use at exit:\n  allocated    1383 blocks     111066 bytes\n"
              "  freed        1383 blocks     111066 bytes\n  unfreed         0 blocks          0 bytes\n")


class Documents:
    """The programs, the schema's validator and the folder of the captures."""

    def __init__(self, summary, sweep, pollmeter, fake_probe, folder, validator):
        self.summary, self.sweep, self.pollmeter, self.fake_probe = summary, sweep, pollmeter, fake_probe
        self.folder = folder
        self.validator = validator

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, text):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as out:
            out.write(text)
        return self.path(name)

    def written(self, command, statuses=(0,), env=None):
        """The document `command` writes on standard output, ending with a
        status of `statuses`."""
        result = run(command, TIMEOUT, env=env)
        if result.returncode not in statuses:
            raise HarnessError(f"status {result.returncode}: {result.stderr.decode(errors='replace')[-2000:]}")
        try:
            return json.loads(result.stdout)
        except ValueError as failure:
            raise HarnessError(f"not JSON ({failure}): {result.stdout[:200]!r}") from failure

    def check(self, document, save=None):
        """`document` is schema 1, first, and valid against the schema; kept
        as the file `save` first, when given, for the cases that read it."""
        if save:
            self.write(save, json.dumps(document))
        if next(iter(document), None) != "schema" or document["schema"] != 1:
            raise HarnessError(f"the first member is not \"schema\": 1 but {next(iter(document.items()), None)}")
        errors = sorted(self.validator.iter_errors(document), key=lambda error: list(error.absolute_path))
        if errors:
            # Of a member that matches none of its alternatives, the one
            # that fails deepest, rather than the whole value.
            errors = [jsonschema.exceptions.best_match([error]) for error in errors[:5]]
            raise HarnessError("; ".join(f"/{'/'.join(map(str, error.absolute_path))}: {error.message[:300]}"
                                         for error in errors))
        return document

    def summarised(self, *arguments, save=None):
        return self.check(self.written([self.summary, "--json", *arguments]), save)

    def swept(self, program, *arguments, statuses=(0,), save=None):
        with Offscreen() as server:
            return self.check(self.written([self.sweep, "--program", program, "--seconds", "0.5", *arguments,
                                            "--json"], statuses, env=server.environment()), save)


def expect(holds, what):
    if not holds:
        raise HarnessError(what)


def cases(documents):
    d = documents
    one = d.write("one/run.txt", capture(400))
    other = d.write("one/slower.txt", capture(400, scale=1.3, seed=2))
    runs_a = [d.write(f"runs-a/{i}.txt", capture(120, seed=10 + i)) for i in range(4)]
    runs_b = [d.write(f"runs-b/{i}.txt", capture(120, scale=1.2, seed=20 + i)) for i in range(4)]
    fleet_a = [d.write(f"fleet-a/lab{i}.txt", capture(80, scale=1 + i / 4, seed=30 + i)) for i in range(6)]
    fleet_b = [d.write(f"fleet-b/lab{i}.txt", capture(80, scale=1.1 * (1 + i / 4), seed=40 + i)) for i in range(6)]
    stalls = d.write("stalls/run.txt", stalling(480))
    megahertz = d.write("one/megahertz.txt", capture(200, frequency=1_000_000, seed=3))
    failed = d.write("one/failed.txt", capture(30) + FAILED_RUN)
    empty = d.write("one/empty.txt", "")

    def one_capture():
        document = d.summarised(one)
        expect(document["captures"][0]["blocks"], "no blocks")

    def comparison():
        document = d.summarised(one, other, save="saved/comparison.json")
        expect(document["comparisons"][0]["p50_ratio_interval"], "no interval")

    def stalls_found():
        stalls_of = d.summarised(stalls)["captures"][0]["stalls"]
        expect(stalls_of["kept"] and stalls_of["patterns"], f"no stalls or no period: {stalls_of}")

    def left_out():
        left = d.summarised(failed)["captures"][0]["left_out"]
        expect(left["first_error"] and left["heap_summary_lines"] == 4, f"nothing left out: {left}")

    def no_report_lines():
        expect(d.summarised(empty)["captures"][0]["drain_ms"] is None, "figures without lines")

    def merge():
        merged = d.summarised("--merge", one, other, stalls, save="saved/merged.json")["captures"][0]
        expect(merged["stalls"]["patterns"] and merged["stalls"]["bar_ms"] is None, f"{merged['stalls']}")

    def merge_of_frequencies():
        merged = d.summarised("--merge", one, megahertz)["captures"][0]
        expect(merged["frequency_mixed"] and merged["pool"]["with_events"]["sum_ticks"] is None, "not mixed")

    def merge_with_a_baseline():
        document = d.summarised("--merge", "--baseline", d.path("saved/merged.json"), *runs_a)
        expect(len(document["comparisons"]) == 1, "no comparison")

    def runs():
        comparison_of = d.summarised("--runs", *runs_a, "--runs", *runs_b)["comparisons"][0]
        expect(comparison_of["units"] == "runs" and comparison_of["p50_ratio_interval"], f"{comparison_of}")

    def paired_machines():
        document = d.summarised("--machines", *fleet_a, "--machines", *fleet_b, "--paired")
        expect(document["comparisons"][0]["units"] == "pairs", f"{document['comparisons'][0]}")
        expect(len(document["captures"][0]["machines"]) == 6, "not six machines")

    def read_back():
        for saved in ("saved/comparison.json", "saved/merged.json"):
            d.summarised(d.path(saved))

    def read_back_from_before_schemas():
        document = d.summarised(one)
        del document["schema"]
        for entry in document["captures"]:
            for key in ("left_out", "runs", "blocks", "machines", "stalls", "frequency_mixed", "pool"):
                del entry[key]
            for drain in entry["worst"]:
                del drain["source"]
        again = d.summarised(d.write("saved/old.json", json.dumps(document)))["captures"][0]
        expect(again["stalls"] is None and again["pool"] is None, "stalls or a pool made up")

    def sweep():
        document = d.swept(d.pollmeter, "--rounds", "4", "--warmup", "1", "--variant", "other:SOME_SETTING=1",
                           "--variant", "unset:HOME=", save="saved/sweep.json")
        expect(len(document["sweep"]["runs"]) == 15, f"{len(document['sweep']['runs'])} runs, not 15")
        expect(document["comparisons"][0]["units"] == "runs", f"{document['comparisons'][0]}")
        expect(len(d.summarised(d.path("saved/sweep.json"))["captures"]) == 3, "not the sweep's three variants")
        # 4 runs a side, 5 needed by a family of 2: no power figures; their
        # form is checked in a copy.
        expect(document["sweep"]["power"] is None, f"power at 4 runs: {document['sweep']['power']}")
        document["sweep"]["power"] = {"runs_per_side": 8, "spread_percent": 8.4, "detectable_percent": 12.0,
                                      "power": 0.8, "rounds_for_threshold": None}
        expect(d.validator.is_valid(document), "the power's figures refused")
        document["sweep"]["power"]["rounds"] = 263
        expect(not d.validator.is_valid(document), "an undocumented member of the power passed")

    def sweep_of_failing_runs():
        # The fake probe loads no SDL, so that every run fails; one variant's
        # exits 101 with a message on standard error.
        document = d.swept(d.fake_probe, "--rounds", "1", "--warmup", "0", "--variant",
                           "exits:POLLMETER_FAKE_PROBE=exit101", statuses=(1,))
        tails = [run_of.get("standard_error_tail") for run_of in document["sweep"]["runs"] if run_of["failed"]]
        expect(len(tails) == 2 and any(tails), f"failed runs' tails: {tails}")

    def sweep_with_a_profile():
        with Offscreen() as server:
            result = run([d.sweep, "--program", d.pollmeter, "--seconds", "1", "--rounds", "1", "--profile",
                          "--json"], TIMEOUT, env=server.environment())
        errors = result.stderr.decode(errors="replace")
        if result.returncode == 2 and "--profile" in errors:
            print(f"note: perf cannot profile here, the profile's members not checked: {errors.strip()}")
            return
        expect(result.returncode == 0, f"status {result.returncode}: {errors[-2000:]}")
        profile = d.check(json.loads(result.stdout))["sweep"]["profile"]
        expect(profile and profile[0]["samples"] > 0, f"no samples: {profile}")

    def duet_sweep():
        # A short duet on a private X server: two rounds, one pair, too few
        # for an interval but every member of a duet's written.
        with Xvfb() as server:
            document = d.check(d.written([d.sweep, "--program", d.pollmeter, "--seconds", "0.5", "--rounds", "2",
                                          "--duet", "--variant", "other:SOME_SETTING=1", "--json"],
                                         env=server.environment()))
        comparison = document["comparisons"][0]
        expect(comparison["units"] == "duet_pairs" and comparison["baseline_units"] == 1, f"{comparison}")
        expect(comparison["core_difference_percent"] is not None, f"no CPU difference of a pair: {comparison}")
        runs = document["sweep"]["runs"]
        cpus = {duet: sorted(run_of["cpu"] for run_of in runs if run_of["duet"] == duet) for duet in (1, 2)}
        expect(len(runs) == 4 and cpus[1] == cpus[2] == sorted(document["sweep"]["duet"]["cpus"])
               and cpus[1][0] != cpus[1][1], f"the duets' CPUs: {cpus}, {document['sweep']['duet']}")
        # A comparison of runs one at a time has no CPUs to tell apart.
        comparison["units"] = "runs"
        expect(not d.validator.is_valid(document), "a CPU difference passed in a comparison of runs")

    def undocumented_member_refused():
        document = d.summarised(one)
        for where in (document, document["captures"][0], document["captures"][0]["drain_ms"]):
            where["undocumented"] = 1
            expect(not d.validator.is_valid(document), "an undocumented member passed")
            del where["undocumented"]

    return [("one capture", one_capture), ("a comparison", comparison), ("a capture with stalls", stalls_found),
            ("a capture with the programs' texts left out", left_out),
            ("a capture without report lines", no_report_lines), ("--merge", merge),
            ("--merge of two counter frequencies", merge_of_frequencies),
            ("--merge --baseline", merge_with_a_baseline), ("--runs", runs),
            ("--machines --paired", paired_machines), ("summaries read back and written again", read_back),
            ("a summary without a schema read back and written again", read_back_from_before_schemas),
            ("a sweep of pollmeter, read back too", sweep), ("a sweep whose runs fail", sweep_of_failing_runs),
            ("a sweep with --profile", sweep_with_a_profile), ("a duet sweep on Xvfb", duet_sweep),
            ("the schema refuses an undocumented member", undocumented_member_refused)]


def main():
    schema_path, summary, sweep, pollmeter, fake_probe = sys.argv[1:6]
    if jsonschema is None:
        print("SKIP: no jsonschema for this python3 (Debian: python3-jsonschema)")
        return 77
    with open(schema_path) as text:
        schema = json.load(text)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    with tempfile.TemporaryDirectory() as folder:
        documents = Documents(summary, sweep, pollmeter, fake_probe, folder, validator)
        failures = run_cases(cases(documents))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
