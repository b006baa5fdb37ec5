#!/usr/bin/env bash
# Runs the README's run command as a new user would: `./vorn run` starts the server with its defaults in a
# fresh folder, the shell connects from there as `../build/vorndb_cli` and answers `SELECT 1;`, and SIGTERM
# ends the server with exit code 0. The server listens on its default 0.0.0.0:8888, so all of it runs in a
# private network namespace of its own (a user namespace too when not root).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${1:-}" != "--in-namespace" ]; then
  if [ "$(id -u)" -eq 0 ]; then flags=-n; else flags=-rn; fi
  exec unshare "$flags" "$0" --in-namespace
fi
ip link set lo up

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill -KILL "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run command check: $*" >&2
  echo "--- server output:" >&2
  cat "$work/server.out" >&2 || true
  exit 1
}

# The run folder beside a link to the build folder, so the README's path from run/ holds as written.
ln -s "$ROOT/build" "$work/build"
VORN_RUN_DIR=$work/run "$ROOT/vorn" run >"$work/server.out" 2>&1 &
server=$!

listening() { grep -q ':22B8 00000000:0000 0A' /proc/net/tcp; }  # 0.0.0.0:8888, state LISTEN
for _ in $(seq 9000); do  # ./vorn run builds first when the build is not up to date
  listening && break
  kill -0 "$server" 2>/dev/null || fail "the server ended before it listened"
  sleep 0.1
done
listening || fail "the server did not listen on 0.0.0.0:8888 within 15 minutes"

answer=$(cd "$work/run" && printf 'SELECT 1;\n' | timeout 30 ../build/vorndb_cli 2>&1) ||
  fail "the shell failed: $answer"
grep -Eq '(^|[^0-9])1([^0-9]|$)' <<<"$answer" && ! grep -qi 'error' <<<"$answer" ||
  fail "the shell's answer to SELECT 1 is not a table holding 1: $answer"

kill -TERM "$server"
rc=0
wait "$server" || rc=$?
server=""
[ "$rc" -eq 0 ] || fail "SIGTERM ended the server with exit code $rc instead of 0"
echo "run command check: ./vorn run served SELECT 1 from the shell and stopped with 0"
