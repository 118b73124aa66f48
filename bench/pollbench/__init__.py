"""The benchmarks of pollmeter, run by bench/run.

    common      the failure, the log, the report line's grammar, summaries
    servers     display servers (a private Xvfb)
    runs        one program run with its report lines read as they come
    session     the programs, the display and the figures of one run
    stages/     one module per benchmark stage
    report      the table
    docs        the results section of docs/benchmarks.md
    cli         the command line and the order of the stages
"""
