#!/usr/bin/env bash
# The pool's benchmark: builds the bench preset, starts a throwaway PostgreSQL server, and
# runs dbframe_pool_bench against a SQLite file in WAL mode and that server, twice: under
# callgrind for the instructions of an uncontended acquire() and release (and of a raw
# SELECT 1), then for throughput, everything (server included) on CPUS, two cores by
# default like the project's build machine. The server is stopped whatever happens.
#   bench/pool_bench.sh [--cpus LIST] [arguments for the throughput run]
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=2,3
if [ "${1:-}" = "--cpus" ]; then
  cpus=$2
  shift 2
fi
scripts/setup.sh valgrind
cmake --preset bench >/dev/null
cmake --build --preset bench --target dbframe_pool_bench >/dev/null
taskset -c "$cpus" tests/pg/pg_server.sh run bash -c '
  set -euo pipefail
  bench=build/bench/bench/dbframe_pool_bench
  url="postgresql://$DBFRAME_PGUSER@/postgres?host=$DBFRAME_PGHOST&port=$DBFRAME_PGPORT"
  out=$(mktemp -d)
  trap "rm -rf $out" EXIT
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.%p" \
    "$bench" --pg "$url" --callgrind --no-throughput --ops 20000 >/dev/null 2>"$out/log"
  echo "instructions per operation (callgrind; client side only)"
  for f in "$out"/cg.*; do
    label=$(sed -n "s/^desc: Trigger: Client Request: //p" "$f")
    [ -n "$label" ] || continue
    total=$(sed -n "s/^summary: //p" "$f")
    [ -n "$total" ] || total=$(sed -n "s/^totals: //p" "$f")
    case $label in select1/raw-libpq) ops=1000 ;; *) ops=20000 ;; esac
    awk -v l="$label" -v t="$total" -v n="$ops" "BEGIN { printf \"  %-28s %10.0f\n\", l, t / n }"
  done
  echo
  "$bench" --pg "$url" --ops 20000 "$@"' pool_bench "$@"
