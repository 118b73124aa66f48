"""The table that a run prints, and that --update-docs puts into the docs."""

from .common import figure_table
from .stages.backends import backend_table
from .stages.ibus import ibus_table
from .stages.sdls import sdl_table


def table(session):
    out = ["| figure | result | target | |", "|---|---|---|---|"]
    out += [f"| {f} | {r} | {t} | {v} |" for f, r, t, v in session.rows]
    if session.depth:
        out += depth_table(session)
    out += backend_table(session)
    out += sdl_table(session)
    out += ibus_table(session)
    out += [""] + [f"- {note}" for note in session.notes]
    return "\n".join(out) + "\n"


def depth_table(session):
    rows = [[k, whole, "n/a" if ms is None else f"{ms:.4f}",
             "—" if ns is None else f"{ns:.0f}"] for k, whole, ms, ns in session.depth]
    return figure_table(
        "Drain by queue depth (pollmeter-1000; median of the rounds; a burst that "
        "SDL drained over several passes counts with the sum of their drains):",
        ["K injected", "rounds: in one pass + in several, of all", "drain (ms)", "ns per event"],
        "rrrr", rows)
