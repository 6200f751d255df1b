#!/usr/bin/env bash
# Instruction counts of each benchmark workload, dbframe against the raw SQLite C API,
# under valgrind's callgrind (stable on a noisy machine).
# Usage: bench/callgrind.sh [ROWS] [PROFILE_DIR]
# With PROFILE_DIR, one callgrind profile per workload and side (names written out in
# each, so that every profile reads on its own) is kept there, named
# like "W1-stmt.natural.out", for `callgrind_annotate --inclusive=yes FILE` by function.
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-20000}
keep=${2:-}
scripts/setup.sh valgrind
cmake --preset bench >/dev/null
cmake --build --preset bench --target dbframe_bench >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --collect-atstart=no --compress-strings=no --callgrind-out-file="$out/cg.%p" \
  build/bench/bench/dbframe_bench --callgrind --stmt-ops "$rows" --rows "$rows" >/dev/null 2>"$out/log"
declare -A ir
for f in "$out"/cg.*; do
  label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  [ -n "$label" ] || continue
  count=$(sed -n 's/^summary: //p' "$f")
  [ -n "$count" ] || count=$(sed -n 's/^totals: //p' "$f")
  ir["$label"]=$count
  if [ -n "$keep" ]; then
    mkdir -p "$keep"
    # A call that was under way when collection began is written with 0 calls, which
    # callgrind_annotate would charge to its caller as its own cost: left out.
    awk '/^calls=0 /{skip=1; next} skip{skip=0; next} {print}' "$f" \
      >"$keep/$(printf '%s' "$label" | tr ' /' '-.').out"
  fi
done
printf '%-10s %-16s %16s %16s %8s\n' workload "dbframe side" "dbframe Ir" "raw Ir" ratio
for w in "W1 stmt" "W2 insert" "W3 scan" "W4 lookup"; do
  r=${ir["$w/raw"]:-0}
  for side in dbframe natural natural-nocache typed raw-nomutex; do
    d=${ir["$w/$side"]:-0}
    awk -v w="$w" -v s="$side" -v d="$d" -v r="$r" \
      'BEGIN { printf "%-10s %-16s %16d %16d %8.3f\n", w, s, d, r, (r > 0 ? d / r : 0) }'
  done
done
r=${ir["W5 bulk/raw"]:-0}
d=${ir["W5 bulk/typed-bulk"]:-0}
awk -v d="$d" -v r="$r" \
  'BEGIN { printf "%-10s %-16s %16d %16d %8.3f\n", "W5 bulk", "typed-bulk", d, r, (r > 0 ? d / r : 0) }'
