"""The benchmarks of pollmeter, run by bench/run.

The display servers, the Wine prefix and the program runs are those of the
one Python test harness, tests/harness.py, which this package puts on
sys.path (import harness).

    common      the failure, the log, the report line's grammar, summaries
    runs        one program run with its report lines parsed as they come
    session     the programs, the display and the figures of one run
    stages/     one module per benchmark stage
    report      the table
    docs        the results section of docs/benchmarks.md
    cli         the command line and the order of the stages
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests"))
