#!/usr/bin/env python3
"""Latency figures of one pgbench run from its per-transaction logs (pgbench --log --log-prefix=PREFIX).

  latency.py PREFIX      prints p50_us=, p99_us=, count= and failed= lines (nearest-rank percentiles over
                         every transaction of every client thread)

A log line is: client_id transaction_no time_us script_no epoch epoch_us; a failed transaction has
"failed" (or "skipped") in place of its time.
"""
import glob
import math
import sys


def main():
    times = []
    failed = 0
    for path in glob.glob(sys.argv[1] + ".*"):
        with open(path) as f:
            for line in f:
                fields = line.split()
                if len(fields) < 3:
                    continue
                if fields[2].isdigit():
                    times.append(int(fields[2]))
                else:
                    failed += 1
    times.sort()

    def rank(p):
        return times[max(0, math.ceil(p * len(times)) - 1)] if times else 0

    print("p50_us=%d" % rank(0.50))
    print("p99_us=%d" % rank(0.99))
    print("count=%d" % len(times))
    print("failed=%d" % failed)


if __name__ == "__main__":
    main()
