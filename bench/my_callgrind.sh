#!/usr/bin/env bash
# Instruction counts of the client's side of each MariaDB workload, dbframe (designed and
# typed) against raw libmariadb, under valgrind's callgrind: collection is on only while a
# side runs a workload, so the server (another process) and the machine's load count for
# nothing.
# Usage: bench/my_callgrind.sh [bench arguments, e.g. --stmt 2000 --lookup 2000 --bulk 10000]
# W5's libmariadb-plain column is W2's prepared INSERT loop, the bulk goal's baseline.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build valgrind mariadb-server
cmake --preset bench >/dev/null
cmake --build --preset bench --target dbframe_my_bench >/dev/null
out=$(mktemp -d)
chmod 777 "$out"
trap 'rm -rf "$out"' EXIT
tests/mariadb/mariadb_server.sh run valgrind --tool=callgrind --collect-atstart=no \
  --callgrind-out-file="$out/cg.%p" build/bench/bench/dbframe_my_bench --callgrind "$@" \
  >"$out/table" 2>"$out/log" || { cat "$out/log" >&2; exit 1; }
declare -A ir
for f in "$out"/cg.*; do
  label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$label" ] || continue
  count=$(sed -n 's/^summary: //p' "$f")
  [ -n "$count" ] || count=$(sed -n 's/^totals: //p' "$f")
  ir["$label"]=$count
done
ops() { awk -F'|' -v w="$1" '$2 ~ w { gsub(/ /, "", $3); print $3; exit }' "$out/table"; }
echo "| Workload | ops | dbframe Ir/op | typed Ir/op | libmariadb Ir/op | libmariadb-plain Ir/op | dbframe/libmariadb | dbframe/libmariadb-plain | typed/libmariadb | typed/libmariadb-plain |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
for w in "W1 stmt" "W2 insert" "W3 scan" "W4 lookup" "W5 bulk"; do
  n=$(ops "$w")
  awk -v w="$w" -v n="$n" -v d="${ir["$w/dbframe"]:-0}" -v t="${ir["$w/typed"]:-0}" \
    -v p="${ir["$w/libmariadb"]:-0}" -v x="${ir["$w/libmariadb-plain"]:-0}" 'BEGIN {
      printf "| %s | %d | %.0f | %.0f | %.0f | %.0f | %.3f | %.3f | %.3f | %.3f |\n", w, n, d / n,
        t / n, p / n, x / n, (p > 0 ? d / p : 0), (x > 0 ? d / x : 0), (p > 0 ? t / p : 0),
        (x > 0 ? t / x : 0) }'
done
