#!/usr/bin/env python3
"""Deterministic statement generator for the W1-W7 baseline workloads.

Every statement is written on one line, so a driver can send the file line by line,
one statement per request, waiting for each answer.

  statements.py w2 OUT       1,000 INSERT statements x 1,000 rows into table t  (rows 1..1,000,000)
  statements.py w6 OUT       100 INSERT statements x 1,000 rows into table r    (rows 1..100,000)
  statements.py expected     the exact answers of the W4 queries over the W2 data set (JSON)

Row i (1-based) of a data set:
  name  = 'item-' + i zero-padded to 15 digits          (20 characters)
  qty   = 1 + (i * 7919) mod 1000                       (1..1000, each value exactly 1,000 times in 1M rows)
  price = ((i * 104729) mod 1000003) / 1000, 3 decimals (0.000..1000.002, distinct for i < 1,000,003)
  flag  = TRUE when i mod 3 = 0, else FALSE
  ts    = 2024-01-01 00:00:00 + i seconds, 'YYYY-MM-DD HH:MM:SS'
The id column is SERIAL and is not sent: on a freshly created table row i gets id i.
No literal is negative (the system's parser has no negative literals).
"""
import datetime
import json
import sys

EPOCH = datetime.datetime(2024, 1, 1, 0, 0, 0)
COLS = "(name, qty, price, flag, ts)"


def row(i):
    name = "item-%015d" % i
    qty = 1 + (i * 7919) % 1000
    price_milli = (i * 104729) % 1000003
    flag = "TRUE" if i % 3 == 0 else "FALSE"
    ts = (EPOCH + datetime.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S")
    return name, qty, price_milli, flag, ts


def row_sql(i):
    name, qty, pm, flag, ts = row(i)
    return "('%s', %d, %d.%03d, %s, '%s')" % (name, qty, pm // 1000, pm % 1000, flag, ts)


def write_inserts(path, table, statements, rows_per_statement):
    with open(path, "w") as f:
        i = 1
        for _ in range(statements):
            vals = ", ".join(row_sql(j) for j in range(i, i + rows_per_statement))
            f.write("INSERT INTO %s %s VALUES %s;\n" % (table, COLS, vals))
            i += rows_per_statement


def expected(n=1_000_000):
    s = 0.0
    cnt_gt = 0
    q7 = []
    for i in range(1, n + 1):
        _, qty, pm, _, _ = row(i)
        price = pm / 1000.0
        if qty > 500:
            s += price          # summed in id order, as a row-order scan would
            cnt_gt += 1
        if qty == 7:
            q7.append((price, i))
    q7.sort(reverse=True)
    return {
        "rows": n,
        "sum_price_where_qty_gt_500": s,
        "sum_price_where_qty_gt_500_exact_milli": sum(
            row(i)[2] for i in range(1, n + 1) if row(i)[1] > 500),
        "rows_where_qty_gt_500": cnt_gt,
        "count_star": n,
        "rows_where_qty_eq_7": len(q7),
        "top10_qty_eq_7_by_price_desc": [{"id": i, "price": "%.3f" % p} for p, i in q7[:10]],
    }


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cmd = sys.argv[1]
    if cmd == "w2":
        write_inserts(sys.argv[2], "t", 1000, 1000)
    elif cmd == "w6":
        write_inserts(sys.argv[2], "r", 100, 1000)
    elif cmd == "expected":
        print(json.dumps(expected(), indent=1))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
