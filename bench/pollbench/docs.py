"""The results section of docs/benchmarks.md and its plot."""

import datetime
import os
import platform
import shutil

from .common import ROOT, BenchError


def update_docs(table, plot_source, command, load):
    docs = os.path.join(ROOT, "docs")
    shutil.copyfile(plot_source, os.path.join(docs, "drain-by-queue-depth.png"))
    path = os.path.join(docs, "benchmarks.md")
    with open(path) as text:
        content = text.read()
    begin, end = "<!-- results: begin -->\n", "<!-- results: end -->\n"
    if begin not in content or end not in content:
        raise BenchError(f"{path} has no results markers")
    head, rest = content.split(begin, 1)
    _, tail = rest.split(end, 1)
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            cpu = next(l.split(":", 1)[1].strip() for l in info if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    block = ""
    if load[0] >= 0.8:
        block = (f"**Provisional: measured on a busy machine (load average {load[0]:.2f} before "
                 "the run). The times (figures 1, 2, 5a and 6) reflect that load; re-run on an "
                 "idle machine.**\n\n")
    block += (f"Run on {now}, {os.cpu_count()} cores ({cpu}), load average before the run "
              f"{load[0]:.2f} / {load[1]:.2f} / {load[2]:.2f} (1 / 5 / 15 min), with "
              f"`{command}`.\n\n{table}\n![Drain time by queue depth](drain-by-queue-depth.png)\n")
    with open(path, "w") as text:
        text.write(head + begin + block + end + tail)
