#!/usr/bin/env bash
# Runs the commands of bench/README.md briefly, as written there: the build of the load tool, vorndb_bench
# against a server started in its own folder, the pinned run with W6's restarts, and compare.sh --quick on
# one CPU set. The load tool's runs add only options that shorten them (QUICK). A run whose raw figures
# hold a failed statement, or that leaves no figure of a workload, fails the check.
# vorndb_bench's server listens on its default port 8888, so those runs have a private network namespace.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
QUICK=(--duration 1 --runs 1 --delete-count 200 --scan-repetitions 1)

fail() {
  echo "bench commands check: $*" >&2
  exit 1
}

# raw.csv: time,system,workload,variant,mode,clients,cores,cpuset,run,metric,value
check_raw() {  # file system workload...
  local raw=$1 system=$2
  shift 2
  [ -s "$raw" ] || fail "$raw holds no figures"
  local w
  for w in "$@"; do
    awk -F, -v s="$system" -v w="$w" '$2 == s && $3 == w { found = 1 } END { exit !found }' "$raw" ||
      fail "$raw holds no $system figure of $w"
  done
  if awk -F, -v s="$system" '$2 == s && $10 == "failed" && $11 + 0 > 0 { bad = 1; print } END { exit !bad }' \
    "$raw" >&2; then
    fail "$raw records failed statements of $system (above)"
  fi
}

wait_listening() {  # pid: 0.0.0.0:8888 in state LISTEN
  local _
  for _ in $(seq 600); do
    grep -q ':22B8 00000000:0000 0A' /proc/net/tcp && return 0
    kill -0 "$1" 2>/dev/null || fail "the server ended before it listened"
    sleep 0.1
  done
  fail "the server did not listen on 8888 within 60 s"
}

if [ "${1:-}" = "--in-namespace" ]; then
  ip link set lo up
  cd "$ROOT"
  REPO=$(pwd) && mkdir -p "$2/vb" && cd "$2/vb"
  "$REPO"/build-bench/vorndb_server >server.out 2>&1 &
  server=$!
  wait_listening "$server"
  "$REPO"/build-bench/bench/vorndb_bench --trust-anchor certs/server.crt --raw raw.csv "${QUICK[@]}" >bench.out
  kill -TERM "$server" && wait "$server" || fail "the benchmark's server did not stop cleanly"
  check_raw raw.csv vorndb W1 W2 W3 W4 W5 W7

  mkdir -p "$2/pinned" && cd "$2/pinned"
  taskset -c 0,1 "$REPO"/build-bench/vorndb_server >server.out 2>&1 &
  wait_listening $!
  taskset -c 0,1 "$REPO"/build-bench/bench/vorndb_bench --cpuset 0,1 --raw raw.csv \
    --server-pid $! --start-command "taskset -c 0,1 $REPO/build-bench/vorndb_server" "${QUICK[@]}" >bench.out
  check_raw raw.csv vorndb W1 W6
  pkill -TERM -f "$REPO/build-bench/vorndb_server" || true
  exit 0
fi

cd "$ROOT"
cmake -S . -B build-bench -G Ninja >/dev/null && cmake --build build-bench --target vorndb_server vorndb_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
unshare "$flags" "$0" --in-namespace "$work"

# compare.sh never uses port 8888 and runs PostgreSQL as its own user: no namespace.
bench/compare.sh --quick --cpuset all --out "$work/compare" >"$work/compare.out" 2>&1 ||
  { tail -40 "$work/compare.out" >&2; fail "compare.sh --quick failed"; }
check_raw "$work/compare/raw.csv" vorndb W1 W2 W3 W4 W5 W6 W7
check_raw "$work/compare/raw.csv" postgres W1 W3
[ -s "$work/compare/tables.md" ] || fail "compare.sh wrote no tables.md"
echo "bench commands check: vorndb_bench, its pinned run and compare.sh --quick ran without a failed statement"
