#!/usr/bin/env bash
# Instruction counts of the client's side of each PostgreSQL workload, every dbframe side
# against raw libpq, under valgrind's callgrind: collection is on only while a side runs a
# workload, so the server (another process) and the machine's load count for nothing.
# Usage: bench/pg_callgrind.sh [bench arguments, e.g. --stmt 2000 --lookup 2000]
# With PROFILES=<folder> set, each section's profile is kept there for callgrind_annotate.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh valgrind
cmake --preset bench >/dev/null
cmake --build --preset bench --target dbframe_pg_bench >/dev/null
out=$(mktemp -d)
chmod 777 "$out"
trap 'rm -rf "$out"' EXIT
tests/pg/pg_server.sh run valgrind --tool=callgrind --collect-atstart=no \
  --callgrind-out-file="$out/cg.%p" build/bench/bench/dbframe_pg_bench --callgrind "$@" \
  >"$out/table" 2>"$out/log" || { cat "$out/log" >&2; exit 1; }
declare -A ir
workloads=()
sides=()
for f in "$out"/cg.*; do
  label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$label" ] || continue
  count=$(sed -n 's/^summary: //p' "$f")
  [ -n "$count" ] || count=$(sed -n 's/^totals: //p' "$f")
  ir["$label"]=$count
  w=${label%/*}
  s=${label##*/}
  [[ " ${workloads[*]} " == *" $w "* ]] || workloads+=("$w")
  [[ " ${sides[*]} " == *" $s "* ]] || sides+=("$s")
  if [ -n "${PROFILES:-}" ]; then
    mkdir -p "$PROFILES"
    # Without its calls=0 records (the toggles' frames), each profile reads by function.
    awk '/^calls=0 /{skip=1; next} skip{skip=0; next} {print}' "$f" \
      >"$PROFILES/$(echo "$label" | tr ' /' '-.').out"
  fi
done
ops() { awk -F'|' -v w="$1" '$2 ~ w { gsub(/ /, "", $3); print $3; exit }' "$out/table"; }
echo "| Workload | side | ops | Ir/op | libpq Ir/op | ratio |"
echo "|---|---|---:|---:|---:|---:|"
mapfile -t sorted < <(printf '%s\n' "${workloads[@]}" | sort)
for w in "${sorted[@]}"; do
  n=$(ops "$w")
  [ -n "$n" ] || continue
  base=${ir["$w/libpq"]:-0}
  for s in "${sides[@]}"; do
    [ "$s" = libpq ] && continue
    [ -n "${ir["$w/$s"]:-}" ] || continue
    awk -v w="$w" -v s="$s" -v n="$n" -v d="${ir["$w/$s"]}" -v p="$base" 'BEGIN {
      printf "| %s | %s | %d | %.0f | %.0f | %.3f |\n", w, s, n, d / n, p / n, (p > 0 ? d / p : 0) }'
  done
done
