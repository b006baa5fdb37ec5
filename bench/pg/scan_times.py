#!/usr/bin/env python3
"""W4 figures of one psql run with \\timing on: the three queries, each 1 warm-up and REPS timed executions.

  scan_times.py PSQL_OUTPUT REPS VARIANT     prints {query}_warmup_ms= and {query}_median_ms= lines; with
                                             VARIANT serial the first "Time:" line (the SET) is skipped
"""
import re
import statistics
import sys

NAMES = ["sum_where", "count_star", "filter_order_limit"]


def main():
    times = [float(x) for x in re.findall(r"^Time: ([0-9.]+) ms", open(sys.argv[1]).read(), re.M)]
    reps = int(sys.argv[2])
    if sys.argv[3] == "serial":
        times = times[1:]
    for k, name in enumerate(NAMES):
        block = times[k * (reps + 1):(k + 1) * (reps + 1)]
        print("%s_warmup_ms=%.3f" % (name, block[0]))
        print("%s_median_ms=%.3f" % (name, statistics.median(block[1:])))


if __name__ == "__main__":
    main()
