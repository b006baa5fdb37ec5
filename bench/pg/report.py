#!/usr/bin/env python3
"""Side-by-side tables of one comparison run (bench/compare.sh) from its raw.csv.

  report.py RAW_CSV      prints one Markdown table per workload: VornDB and PostgreSQL medians over the
                         runs with their [min-max] ranges, and the ratio VornDB / PostgreSQL of the medians

raw.csv lines: time,system,workload,variant,mode,clients,cores,cpuset,run,metric,value
"""
import collections
import statistics
import sys

# workload -> [(vorndb variant, postgres variant, metrics shown, which way is better)]
HIGHER, LOWER = "higher is better", "lower is better"
LAYOUT = {
    "W1": [("insert", "insert", [("stmts_per_s", HIGHER), ("p50_us", LOWER), ("p99_us", LOWER)])],
    "W2": [("bulk", "bulk", [("rows_per_s", HIGHER), ("seconds", LOWER)])],
    "W3": [("select", "select", [("stmts_per_s", HIGHER), ("p50_us", LOWER), ("p99_us", LOWER)])],
    "W4": [("scan", "scan-serial", [(m, LOWER) for m in (
        "sum_where_median_ms", "count_star_median_ms", "filter_order_limit_median_ms",
        "sum_where_warmup_ms", "count_star_warmup_ms", "filter_order_limit_warmup_ms")]),
           ("scan", "scan-parallel", [(m, LOWER) for m in (
               "sum_where_median_ms", "count_star_median_ms", "filter_order_limit_median_ms")])],
    "W5": [("login", "login", [("stmts_per_s", HIGHER), ("avg_connect_ms", LOWER)])],
    "W6": [("crash-kill9", "crash-kill9", [("start_to_ready_s", LOWER), ("start_to_first_count_s", LOWER),
                                           ("rows_surviving", HIGHER), ("insert_seconds", LOWER)]),
           ("clean-restart", "clean-restart", [("start_to_ready_s", LOWER), ("start_to_first_count_s", LOWER)])],
    "W7": [("update", "update", [("stmts_per_s", HIGHER), ("p50_us", LOWER), ("p99_us", LOWER)]),
           ("delete", "delete", [("stmts_per_s", HIGHER), ("p50_us", LOWER), ("p99_us", LOWER)])],
}


def load(path):
    values = collections.defaultdict(list)  # (system, workload, variant, clients, cpuset, metric) -> [values]
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) != 11 or fields[0] == "time":
                continue
            _, system, workload, variant, _, clients, _, cpuset, _, metric, value = fields
            values[(system, workload, variant, int(clients), cpuset, metric)].append(float(value))
    return values


def cell(samples):
    if not samples:
        return "", None
    med = statistics.median(samples)
    fmt = (lambda v: "%.0f" % v) if abs(med) >= 100 else (lambda v: "%.3g" % v)
    if len(samples) == 1:
        return fmt(med), med
    return "%s [%s-%s]" % (fmt(med), fmt(min(samples)), fmt(max(samples))), med


def main():
    values = load(sys.argv[1])
    cpusets = sorted({k[4] for k in values}, key=lambda c: (c != "all", c))
    failures = collections.Counter()
    for key, samples in values.items():
        if key[5] == "failed":
            failures[(key[0], key[1], key[2])] += sum(samples)
    for workload, pairs in LAYOUT.items():
        rows = []
        for vvar, pvar, metrics in pairs:
            clients = sorted({k[3] for k in values if k[1] == workload and k[2] in (vvar, pvar)})
            for cpuset in cpusets:
                for c in clients:
                    for metric, better in metrics:
                        vtext, vmed = cell(values.get(("vorndb", workload, vvar, c, cpuset, metric), []))
                        ptext, pmed = cell(values.get(("postgres", workload, pvar, c, cpuset, metric), []))
                        if not vtext and not ptext:
                            continue
                        ratio = "%.2f" % (vmed / pmed) if vmed is not None and pmed else ""
                        rows.append("| %s | %s / %s | %d | %s (%s) | %s | %s | %s |" % (
                            cpuset, vvar, pvar, c, metric, better, vtext, ptext, ratio))
        if not rows:
            continue
        print("### %s\n" % workload)
        print("| cpuset | variant (vorndb / postgres) | clients | metric | vorndb | postgres | ratio vorndb/postgres |")
        print("|---|---|---|---|---|---|---|")
        print("\n".join(rows))
        bad = ["%s %s: %d" % (s, v, n) for (s, w, v), n in sorted(failures.items()) if w == workload and n]
        print("\nfailed statements: %s\n" % (", ".join(bad) if bad else "none"))
    memory = [(k, v) for k, v in values.items() if k[0] == "vorndb" and k[1] == "memory"]
    if memory:
        print("### Memory (vorndb_server resident set)\n")
        print("| cpuset | metric | value |")
        print("|---|---|---|")
        for (_, _, _, _, cpuset, metric), samples in sorted(memory, key=lambda kv: (kv[0][4], kv[0][5])):
            print("| %s | %s | %s |" % (cpuset, metric, cell(samples)[0]))
        print()


if __name__ == "__main__":
    main()
