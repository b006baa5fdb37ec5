#!/usr/bin/env python3
"""The VornDB performance targets, judged on one comparison run (bench/compare.sh) from its raw.csv.

  targets.py RAW_CSV VERIFY_MS [CORES]     VERIFY_MS: one Argon2id verification (bench/argon2_bench), measured
                                           beside the run; CORES: of the unpinned set (default 8)

Every ratio is taken between medians of the same run. Prints one Markdown table: target, CPU set, figure,
limit, met or missed.
"""
import collections
import statistics
import sys

RAW_BYTES_PER_ROW = 4 + 20 + 4 + 8 + 1 + 8  # id INT, name 20 chars, qty INT, price DOUBLE, flag BOOL, ts
TLS_ROUND_TRIP_LIMIT = 22000


def load(path):
    values = collections.defaultdict(list)
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) != 11:
                continue
            _, system, workload, variant, _, clients, _, cpuset, _, metric, value = fields
            values[(system, workload, variant, int(clients), cpuset, metric)].append(float(value))
    return {k: statistics.median(v) for k, v in values.items()}


def main():
    med = load(sys.argv[1])
    verify_ms = float(sys.argv[2])
    cores = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    cpusets = sorted({k[4] for k in med}, key=lambda c: (c != "all", c))
    rows = []

    def judge(name, cpuset, value, limit, higher=True, fmt="%.2f"):
        if value is None or limit is None:
            rows.append((name, cpuset, "n/a", "", "not measured"))
            return
        ok = value >= limit if higher else value <= limit
        rows.append((name, cpuset, fmt % value, ("≥ " if higher else "≤ ") + fmt % limit, "met" if ok else "**missed**"))

    def get(*key):
        return med.get(key)

    def ratio(workload, vvar, pvar, c, cpuset, metric):
        v, p = get("vorndb", workload, vvar, c, cpuset, metric), get("postgres", workload, pvar, c, cpuset, metric)
        return v / p if v is not None and p else None

    for cs in cpusets:
        set_cores = cores if cs == "all" else len(cs.split("-"))
        for wl, var, label in (("W1", "insert", "W1 point INSERT"), ("W3", "select", "W3 point SELECT")):
            for c in (1, 4, 16):
                judge("%s, %d clients: stmt/s vs PostgreSQL" % (label, c), cs, ratio(wl, var, var, c, cs, "stmts_per_s"), 2.0)
            judge("%s, 1 client: stmt/s vs 60 %% of the TLS round-trip limit" % label, cs,
                  get("vorndb", wl, var, 1, cs, "stmts_per_s"), 0.6 * TLS_ROUND_TRIP_LIMIT, fmt="%.0f")
        for var in ("update", "delete"):
            for c in (1, 4):
                judge("W7 %s, %d clients: stmt/s vs PostgreSQL" % (var.upper(), c), cs, ratio("W7", var, var, c, cs, "stmts_per_s"), 2.0)
        judge("W2 bulk INSERT: rows/s vs PostgreSQL", cs, ratio("W2", "bulk", "bulk", 1, cs, "rows_per_s"), 3.0)
        for q in ("sum_where", "count_star", "filter_order_limit"):
            judge("W4 %s warm: time vs PostgreSQL serial" % q, cs, ratio("W4", "scan", "scan-serial", 1, cs, q + "_median_ms"), 0.2, higher=False)
            warm, first = get("vorndb", "W4", "scan", 1, cs, q + "_median_ms"), get("vorndb", "W4", "scan", 1, cs, q + "_warmup_ms")
            judge("W4 %s first scan after a flush / warm" % q, cs, first / warm if first and warm else None, 3.0, higher=False)
        judge("W5 logins/s, 8 clients, vs 0.8 x %d cores / %.1f ms" % (set_cores, verify_ms), cs,
              get("vorndb", "W5", "login", 8, cs, "stmts_per_s"), 0.8 * set_cores * 1000 / verify_ms, fmt="%.1f")
        judge("W6 start to first COUNT(*) after a crash vs PostgreSQL", cs,
              ratio("W6", "crash-kill9", "crash-kill9", 1, cs, "start_to_first_count_s"), 0.5, higher=False)
        rss = get("vorndb", "memory", "rss", 1, cs, "warm_rss_mb")
        judge("resident memory, 1,000,000-row table warm (MB) vs 2.5 x raw values", cs, rss,
              2.5 * RAW_BYTES_PER_ROW * 1e6 / 2**20, higher=False, fmt="%.0f")

    print("| target | cpuset | VornDB figure | limit | |")
    print("|---|---|---|---|---|")
    for r in rows:
        print("| %s | %s | %s | %s | %s |" % r)


if __name__ == "__main__":
    main()
