#!/usr/bin/env bash
# The PostgreSQL benchmark: builds the bench preset, starts a throwaway server (fsync,
# synchronous_commit and full_page_writes off; Unix socket), runs the sides and the
# memory figures against it, and stops it whatever happens. Arguments go to the timing run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench --target dbframe_pg_bench
tests/pg/pg_server.sh run bash -c '
  set -e
  bench=build/bench/bench/dbframe_pg_bench
  echo "server: fsync=off synchronous_commit=off full_page_writes=off, Unix socket"
  "$bench" "$@"
  "$bench" --stream-rss 10000
  "$bench" --stream-rss 1000000' pg_bench "$@"
