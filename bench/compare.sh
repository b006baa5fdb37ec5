#!/usr/bin/env bash
# VornDB side by side with PostgreSQL 15 on the baseline workloads W1-W7, in one run.
#
#   bench/compare.sh [--quick] [--runs N] [--duration S] [--delete-count N] [--scan-repetitions N]
#                    [--workloads W1,W3,...] [--cpuset all|0,1]... [--build DIR] [--out DIR] [--pgbin DIR]
#
# For each CPU set (default: all cores, then taskset -c 0,1 for the servers and the load clients alike) it
# starts a private PostgreSQL cluster and a fresh vorndb_server, each in a temporary folder on a free
# 127.0.0.1 port, runs the workloads against both, alternating (repetition outside, client count inside,
# PostgreSQL then VornDB for each), and stops both. PostgreSQL runs in simple-protocol mode with TLS 1.3
# (self-signed ECDSA P-256), SCRAM-SHA-256, synchronous_commit=off, wal_writer_delay=200ms and
# shared_buffers=1GB; VornDB is driven by vorndb_bench. Every figure goes to OUT/raw.csv; at the end
# OUT/tables.md gets one table per workload with both medians and the ratio VornDB/PostgreSQL, and is
# printed.
#
# Defaults are the full definition: 3 runs, 10 s per timed run, 10,000 DELETEs per client, 10 timed scans.
# --quick: 1 run, 3 s, 2,000 DELETEs, 3 scans. --workloads picks a subset (W3, W4 and W7 bring W2 along,
# since they need its table). Order inside a CPU set: W5 W1 W2 W3 W4 W7 W6.
#
# Everything started here is stopped by pid at the end, also on Ctrl-C or SIGTERM. Port 8888 is never used.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(dirname "$HERE")
PGDIR=$HERE/pg

RUNS=3 DUR=10 DEL_N=10000 W4_REPS=10
WORKLOADS="W5 W1 W2 W3 W4 W7 W6"
CPUSETS=()
BUILD=$ROOT/build-bench
OUT=""
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

usage() { sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
while [ $# -gt 0 ]; do
    case $1 in
        --quick) RUNS=1 DUR=3 DEL_N=2000 W4_REPS=3 ;;
        --runs) RUNS=$2; shift ;;
        --duration) DUR=$2; shift ;;
        --delete-count) DEL_N=$2; shift ;;
        --scan-repetitions) W4_REPS=$2; shift ;;
        --workloads) WORKLOADS=$(echo "$2" | tr ',' ' '); shift ;;
        --cpuset) CPUSETS+=("$2"); shift ;;
        --build) BUILD=$2; shift ;;
        --out) OUT=$2; shift ;;
        --pgbin) PGBIN=$2; shift ;;
        *) usage ;;
    esac
    shift
done
[ ${#CPUSETS[@]} -gt 0 ] || CPUSETS=(all 0,1)
has() { case " $WORKLOADS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
if { has W3 || has W4 || has W7; } && ! has W2; then WORKLOADS="$WORKLOADS W2"; fi

BUILD=$(cd "$BUILD" && pwd)
SERVER=$BUILD/vorndb_server
BENCH=$BUILD/bench/vorndb_bench
for f in "$SERVER" "$BENCH" "$PGBIN/postgres" "$PGBIN/pgbench" "$PGBIN/psql"; do
    [ -x "$f" ] || { echo "compare.sh: $f not found (build vorndb_server and vorndb_bench, or set --build/--pgbin)" >&2; exit 1; }
done

OUT=${OUT:-$(mktemp -d /tmp/vorn-compare.XXXXXX)}
mkdir -p "$OUT"
RAW=$OUT/raw.csv
# Figures are appended as they come: an earlier run's would be judged with this one's.
[ -e "$RAW" ] && { echo "compare.sh: $RAW holds an earlier run's figures; give another --out folder" >&2; exit 1; }
WORK=$(mktemp -d /tmp/vorn-compare-work.XXXXXX)
chmod 755 "$WORK"

log() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
now_s() { date +%s.%N; }
elapsed() { python3 -c "print('%.3f' % ($2 - $1))"; }
min() { if [ "$1" -lt "$2" ]; then echo "$1"; else echo "$2"; fi; }
free_port() {
    python3 - <<'EOF'
import socket
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if port != 8888:
        print(port)
        break
EOF
}
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }

# ---------------------------------------------------------------- processes and their clean-up
CHILD=""   # the load client running now
VPID=""    # vorndb_server
PGDATA_DIR=""
pm_pid() { [ -n "$PGDATA_DIR" ] && [ -f "$PGDATA_DIR/postmaster.pid" ] && head -1 "$PGDATA_DIR/postmaster.pid" || true; }
# A zombie counts as gone: a server that vorndb_bench restarted is reaped by whoever adopted it.
alive() { local p; for p in "$@"; do [ -r "/proc/$p/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$p/stat" 2>/dev/null && return 0; done; return 1; }
wait_gone() { local i; for i in $(seq 1000); do alive "$@" || return 0; sleep 0.01; done; return 1; }
# PostgreSQL's processes are reaped by init; a killed cluster can start again only once none is left.
wait_exited() { local i; for i in $(seq 3000); do kill -0 "$@" 2>/dev/null || return 0; sleep 0.01; done; return 1; }

stop_vorndb() {
    [ -n "$VPID" ] || return 0
    if kill -0 "$VPID" 2>/dev/null; then
        kill -TERM "$VPID" 2>/dev/null || true
        wait_gone "$VPID" || { kill -KILL "$VPID" 2>/dev/null || true; wait_gone "$VPID" || true; }
    fi
    VPID=""
}
stop_pg() {
    local pid; pid=$(pm_pid)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m fast -w -t 30 stop >/dev/null 2>&1 || {
            local kids; kids=$(ps -o pid= --ppid "$pid" | tr '\n' ' ')
            # shellcheck disable=SC2086
            kill -KILL "$pid" $kids 2>/dev/null || true
        }
    fi
    PGDATA_DIR=""
}
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    if [ -n "$CHILD" ] && kill -0 "$CHILD" 2>/dev/null; then
        kill -TERM "$CHILD" 2>/dev/null || true
        wait_gone "$CHILD" || kill -KILL "$CHILD" 2>/dev/null || true
    fi
    [ -f "$WORK/vorndb.pid" ] && VPID=$(cat "$WORK/vorndb.pid")
    stop_vorndb
    stop_pg
    rm -rf "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a load client in the background, so a signal reaches the trap at once, and waits for it.
run_child() {
    "$@" &
    CHILD=$!
    local rc=0
    wait "$CHILD" || rc=$?
    CHILD=""
    return "$rc"
}

# ---------------------------------------------------------------- raw.csv
emit() { # system workload variant clients run metric value
    echo "$(date -u +%Y-%m-%dT%H:%M:%SZ),$1,$2,$3,simple,$4,$NC,$TAG,$5,$6,$7" >> "$RAW"
}
emit_kv() { # system workload variant clients run file metric...
    local sys=$1 wl=$2 var=$3 c=$4 run=$5 file=$6 m v; shift 6
    for m in "$@"; do
        v=$(sed -n "s/^$m=//p" "$file")
        [ -n "$v" ] && emit "$sys" "$wl" "$var" "$c" "$run" "$m" "$v"
    done
    return 0
}

# ---------------------------------------------------------------- PostgreSQL
start_pg_cluster() {
    PGW=$WORK/pg-$TAG
    mkdir -p "$PGW"
    [ "$(id -u)" = 0 ] && chown postgres "$PGW"
    PGDATA_DIR=$PGW/data
    PGPORT_=$(free_port)
    as_pg "$PGBIN/initdb" -D "$PGDATA_DIR" -U postgres -A trust -E UTF8 --locale=C >/dev/null
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
        -addext subjectAltName=DNS:localhost -keyout "$PGDATA_DIR/server.key" -out "$PGDATA_DIR/server.crt" 2>/dev/null
    chmod 600 "$PGDATA_DIR/server.key"
    [ "$(id -u)" = 0 ] && chown postgres "$PGDATA_DIR/server.key" "$PGDATA_DIR/server.crt"
    cat >> "$PGDATA_DIR/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
port = $PGPORT_
unix_socket_directories = '$PGW'
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
ssl_min_protocol_version = 'TLSv1.3'
password_encryption = 'scram-sha-256'
synchronous_commit = off
wal_writer_delay = 200ms
shared_buffers = 1GB
max_connections = 100
checkpoint_timeout = 5min
max_wal_size = 1GB
log_line_prefix = '%m [%p] '
EOF
    cat > "$PGDATA_DIR/pg_hba.conf" <<EOF
local   all   postgres                 trust
hostssl bench bench    127.0.0.1/32    scram-sha-256
EOF
    pg_start_wait
    apsql -d postgres -c "CREATE ROLE bench LOGIN PASSWORD 'bench-password'" -c "CREATE DATABASE bench OWNER bench"
    printf '127.0.0.1:%s:bench:bench:bench-password\n' "$PGPORT_" > "$PGW/pgpass"
    chmod 600 "$PGW/pgpass"
    export PGHOST=127.0.0.1 PGPORT=$PGPORT_ PGUSER=bench PGDATABASE=bench PGSSLMODE=require PGGSSENCMODE=disable \
           PGPASSFILE=$PGW/pgpass
    bpsql -c "CREATE TABLE w1 (id SERIAL PRIMARY KEY, name TEXT, qty INT, price DOUBLE PRECISION)" \
          -c "CREATE TABLE r (id SERIAL PRIMARY KEY, name TEXT, qty INT, price DOUBLE PRECISION, flag BOOLEAN, ts TIMESTAMP)"
    log "postgres[$CPUS]: cluster on 127.0.0.1:$PGPORT_, $(bpsql -At -c "SELECT version || ' ' || cipher FROM pg_stat_ssl WHERE pid = pg_backend_pid()")"
}
pg_start_wait() {
    if [ "$(id -u)" = 0 ]; then
        $PIN runuser -u postgres -- "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$PGW/server.log" -w -t 300 start >/dev/null
    else
        $PIN "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$PGW/server.log" -w -t 300 start >/dev/null
    fi
}
apsql() { timeout -k 5 900 "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PGW" -p "$PGPORT_" -U postgres "$@"; }
bpsql() { timeout -k 5 900 $PIN "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 "$@"; }

pg_pgbench() { # workload variant clients run script pgbench-args...
    local wl=$1 var=$2 c=$3 run=$4 script=$5; shift 5
    local lp=$PGW/lat out=$PGW/pgbench.out tps ct
    rm -f "$lp".*
    if ! run_child timeout -k 5 $((DUR + 300)) $PIN "$PGBIN/pgbench" -n -M simple -c "$c" -j "$(min "$c" "$NC")" \
            -f "$PGDIR/$script" --log --log-prefix="$lp" "$@" bench > "$out" 2>&1; then
        cat "$out" >&2
        emit postgres "$wl" "$var" "$c" "$run" failed 1
        return 0
    fi
    tps=$(sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$out" | head -1)
    emit postgres "$wl" "$var" "$c" "$run" stmts_per_s "$tps"
    python3 "$PGDIR/latency.py" "$lp" > "$PGW/lat.kv"
    emit_kv postgres "$wl" "$var" "$c" "$run" "$PGW/lat.kv" p50_us p99_us count failed
    ct=$(sed -n 's/^average connection time = \([0-9.]*\) ms/\1/p' "$out" | head -1)
    [ -n "$ct" ] && emit postgres "$wl" "$var" "$c" "$run" avg_connect_ms "$ct"
    log "  postgres $wl $var c=$c run=$run: $tps/s $(tr '\n' ' ' < "$PGW/lat.kv")"
    rm -f "$lp".*
}

pg_w2() { # run
    local t0 t1 rows el
    bpsql -c "DROP TABLE IF EXISTS t" \
          -c "CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT, qty INT, price DOUBLE PRECISION, flag BOOLEAN, ts TIMESTAMP)"
    apsql -d bench -c "CHECKPOINT"
    t0=$(now_s)
    run_child timeout -k 5 900 $PIN "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -f "$WORK/w2.sql" > /dev/null
    t1=$(now_s)
    rows=$(bpsql -At -c "SELECT count(*) FROM t")
    el=$(elapsed "$t0" "$t1")
    emit postgres W2 bulk 1 "$1" seconds "$el"
    emit postgres W2 bulk 1 "$1" rows_per_s "$(python3 -c "print(round($rows / $el))")"
    emit postgres W2 bulk 1 "$1" failed "$([ "$rows" = 1000000 ] && echo 0 || echo 1)"
    log "  postgres W2 run=$1: $rows rows in $el s"
}

pg_w4() { # run
    local variant f
    for variant in parallel serial; do
        f=$PGW/w4.sql
        { echo '\timing on'; echo '\o /dev/null'
          [ "$variant" = serial ] && echo 'SET max_parallel_workers_per_gather = 0;'
          for q in "SELECT SUM(price) FROM t WHERE qty > 500;" "SELECT COUNT(*) FROM t;" \
                   "SELECT * FROM t WHERE qty = 7 ORDER BY price DESC LIMIT 10;"; do
              for i in $(seq 0 "$W4_REPS"); do echo "$q"; done
          done; } > "$f"
        run_child timeout -k 5 600 $PIN "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -f "$f" > "$PGW/w4.out"
        python3 "$PGDIR/scan_times.py" "$PGW/w4.out" "$W4_REPS" "$variant" > "$PGW/w4.kv"
        emit_kv postgres W4 "scan-$variant" 1 "$1" "$PGW/w4.kv" \
            sum_where_median_ms count_star_median_ms filter_order_limit_median_ms \
            sum_where_warmup_ms count_star_warmup_ms filter_order_limit_warmup_ms
        log "  postgres W4 $variant run=$1: $(tr '\n' ' ' < "$PGW/w4.kv")"
    done
}

pg_timed_start() { # prints: seconds-to-ready seconds-to-first-count count
    local ts ta tq cnt i
    ts=$(now_s)
    if [ "$(id -u)" = 0 ]; then
        $PIN runuser -u postgres -- "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$PGW/server.log" start > /dev/null 2>&1
    else
        $PIN "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -l "$PGW/server.log" start > /dev/null 2>&1
    fi
    for i in $(seq 60000); do "$PGBIN/pg_isready" -q && break; sleep 0.002; done
    ta=$(now_s)
    cnt=$(bpsql -At -c "SELECT count(*) FROM r")
    tq=$(now_s)
    echo "$(elapsed "$ts" "$ta") $(elapsed "$ts" "$tq") $cnt"
}

pg_w6() { # run
    local t0 t1 t2 pm kids ready first cnt
    bpsql -c "TRUNCATE r RESTART IDENTITY"
    apsql -d bench -c "CHECKPOINT"
    t0=$(now_s)
    run_child timeout -k 5 600 $PIN "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -f "$WORK/w6.sql" > /dev/null
    t1=$(now_s)
    pm=$(pm_pid); kids=$(ps -o pid= --ppid "$pm" | tr '\n' ' ')
    # shellcheck disable=SC2086
    kill -KILL "$pm" $kids
    t2=$(now_s)
    # shellcheck disable=SC2086
    wait_exited "$pm" $kids || { echo "compare.sh: postgres processes did not go away" >&2; exit 1; }
    read -r ready first cnt < <(pg_timed_start) || { tail -20 "$PGW/server.log" >&2; exit 1; }
    emit postgres W6 crash-kill9 1 "$1" insert_seconds "$(elapsed "$t0" "$t1")"
    emit postgres W6 crash-kill9 1 "$1" kill_after_last_ack_ms "$(python3 -c "print(round(($t2 - $t1) * 1000))")"
    emit postgres W6 crash-kill9 1 "$1" start_to_ready_s "$ready"
    emit postgres W6 crash-kill9 1 "$1" start_to_first_count_s "$first"
    emit postgres W6 crash-kill9 1 "$1" rows_surviving "$cnt"
    log "  postgres W6 crash run=$1: ready ${ready}s, first count ${first}s, rows $cnt"
    as_pg "$PGBIN/pg_ctl" -D "$PGDATA_DIR" -m fast -w -t 120 stop > /dev/null
    read -r ready first cnt < <(pg_timed_start) || { tail -20 "$PGW/server.log" >&2; exit 1; }
    emit postgres W6 clean-restart 1 "$1" start_to_ready_s "$ready"
    emit postgres W6 clean-restart 1 "$1" start_to_first_count_s "$first"
    log "  postgres W6 clean restart run=$1: ready ${ready}s, first count ${first}s"
}

# ---------------------------------------------------------------- VornDB
VENV=()
start_vorndb() {
    VW=$WORK/vorndb-$TAG
    mkdir -p "$VW"
    VPORT=$(free_port)
    VENV=(env VORNDB__SERVER__HOST=127.0.0.1 VORNDB__SERVER__PORT="$VPORT")
    ( cd "$VW" && exec "${VENV[@]}" $PIN "$SERVER" >> "$VW/vorndb_bench_server.out" 2>&1 ) &
    VPID=$!
    echo "$VPID" > "$WORK/vorndb.pid"
    local i
    for i in $(seq 3000); do
        kill -0 "$VPID" 2>/dev/null || { cat "$VW/vorndb_bench_server.out" >&2; echo "compare.sh: vorndb_server ended" >&2; exit 1; }
        [ -f "$VW/certs/server.crt" ] && (exec 3<>"/dev/tcp/127.0.0.1/$VPORT") 2>/dev/null && break
        sleep 0.01
    done
    log "vorndb[$CPUS]: vorndb_server pid $VPID on 127.0.0.1:$VPORT in $VW"
}
vbench() { # vorndb_bench arguments (workload names last); runs in the server's folder, inside the CPU set
    ( cd "$VW" && exec timeout -k 5 3600 $PIN "$BENCH" --host 127.0.0.1 --port "$VPORT" \
        --trust-anchor certs/server.crt --duration "$DUR" --delete-count "$DEL_N" \
        --scan-repetitions "$W4_REPS" --cpuset "$CPUS" --raw "$RAW" "$@" ) > "$VW/bench.out" 2> "$VW/bench.err" &
    CHILD=$!
    local rc=0
    wait "$CHILD" || rc=$?
    CHILD=""
    grep -E 'stmts_per_s|rows_per_s|_median_ms|start_to|failed,[1-9]' "$VW/bench.out" | sed 's/^/  /' >&2 || true
    grep -v '^vorndb_bench: W' "$VW/bench.err" | sed 's/^/  vorndb_bench: /' >&2 || true
    return "$rc"
}
vrun() { # run clients workload
    vbench --first-run "$1" --runs 1 --clients "$2" "$3"
}
vorndb_memory() { # run label
    local rss hwm
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$VPID/status")
    hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$VPID/status")
    emit vorndb memory rss 1 "$1" "${2}_rss_mb" "$(python3 -c "print('%.1f' % ($rss / 1024))")"
    emit vorndb memory rss 1 "$1" "${2}_peak_rss_mb" "$(python3 -c "print('%.1f' % ($hwm / 1024))")"
}

# ---------------------------------------------------------------- one CPU set
run_cpuset() {
    CPUS=$1
    if [ "$CPUS" = all ]; then PIN=""; NC=$(nproc); else PIN="taskset -c $CPUS"; NC=$(echo "$CPUS" | tr ',' '\n' | wc -l); fi
    TAG=$(echo "$CPUS" | tr ',' '-')
    start_pg_cluster
    start_vorndb
    vorndb_memory 0 start
    local run c base before after
    if has W5; then
        log "[$CPUS] W5 login"
        for run in $(seq "$RUNS"); do for c in 1 8; do
            pg_pgbench W5 login "$c" "$run" w5_login.sql -C -T "$DUR"
            vrun "$run" "$c" W5
        done; done
    fi
    if has W1; then
        log "[$CPUS] W1 point inserts"
        for run in $(seq "$RUNS"); do for c in 1 4 16; do
            apsql -d bench -c "TRUNCATE w1 RESTART IDENTITY"
            pg_pgbench W1 insert "$c" "$run" w1_insert.sql -T "$DUR"
            vrun "$run" "$c" W1
        done; done
        apsql -d bench -c "TRUNCATE w1 RESTART IDENTITY" -c "CHECKPOINT"
        vbench W1-empty
    fi
    if has W2; then
        log "[$CPUS] W2 bulk insert"
        [ -f "$WORK/w2.sql" ] || python3 "$PGDIR/statements.py" w2 "$WORK/w2.sql"
        for run in $(seq "$RUNS"); do
            pg_w2 "$run"
            vrun "$run" 1 W2   # ends with 5 s idle, so the flusher has written the rows
        done
        local t0; t0=$(now_s)
        apsql -d bench -c "VACUUM (ANALYZE) t" -c "CHECKPOINT"
        emit postgres W2 vacuum_analyze_after_load 1 1 seconds "$(elapsed "$t0" "$(now_s)")"
    fi
    if has W3; then
        log "[$CPUS] W3 point selects"
        for run in $(seq "$RUNS"); do for c in 1 4 16; do
            pg_pgbench W3 select "$c" "$run" w3_select.sql -T "$DUR"
            vrun "$run" "$c" W3
        done; done
    fi
    if has W4; then
        log "[$CPUS] W4 scans"
        for run in $(seq "$RUNS"); do
            pg_w4 "$run"
            vrun "$run" 1 W4
            vorndb_memory "$run" warm
        done
    fi
    if has W7; then
        log "[$CPUS] W7 update"
        for run in $(seq "$RUNS"); do for c in 1 4; do
            pg_pgbench W7 update "$c" "$run" w7_update.sql -T "$DUR"
            vrun "$run" "$c" W7-update
        done; done
        apsql -d bench -c "CHECKPOINT"
        log "[$CPUS] W7 delete"
        for run in $(seq "$RUNS"); do for c in 1 4; do
            # the bases of the baseline's simple-mode runs, which vorndb_bench uses too
            base=$((10 * DEL_N * (run - 1) + (c == 4 ? 2 * DEL_N : 0)))
            before=$(bpsql -At -c "SELECT count(*) FROM t")
            pg_pgbench W7 delete "$c" "$run" w7_delete.sql -t "$DEL_N" -D k=0 -D n="$DEL_N" -D base="$base"
            after=$(bpsql -At -c "SELECT count(*) FROM t")
            emit postgres W7 delete "$c" "$run" rows_removed $((before - after))
            [ $((before - after)) = $((c * DEL_N)) ] || emit postgres W7 delete "$c" "$run" failed 1
            vrun "$run" "$c" W7-delete
        done; done
    fi
    if has W6; then
        log "[$CPUS] W6 crash recovery"
        [ -f "$WORK/w6.sql" ] || python3 "$PGDIR/statements.py" w6 "$WORK/w6.sql"
        for run in $(seq "$RUNS"); do
            pg_w6 "$run"
            vbench --first-run "$run" --runs 1 --server-pid "$VPID" --pid-file "$WORK/vorndb.pid" \
                --start-command "${VENV[*]} $PIN $SERVER" W6 || true
            VPID=$(cat "$WORK/vorndb.pid")
        done
    fi
    stop_vorndb
    stop_pg
    rm -f "$WORK/vorndb.pid"
}

log "compare: runs=$RUNS duration=${DUR}s deletes=$DEL_N scans=$W4_REPS workloads='$WORKLOADS' cpusets='${CPUSETS[*]}' out=$OUT"
log "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for cpus in "${CPUSETS[@]}"; do run_cpuset "$cpus"; done
python3 "$PGDIR/report.py" "$RAW" > "$OUT/tables.md"
cat "$OUT/tables.md"
log "compare: done; raw figures in $RAW, tables in $OUT/tables.md (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
