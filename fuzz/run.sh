#!/usr/bin/env bash
# Runs one of dbframe's libFuzzer targets for a number of seconds, starting from its seed
# corpus in fuzz/corpus/<target>/, which it never changes. Exits non-zero on a finding.
#
# Usage: fuzz/run.sh [-b BINARY] [-c CORPUS] [-a FINDINGS] TARGET SECONDS [libFuzzer flags]
#   -b BINARY    the fuzzer to run (default: TARGET built with the fuzz preset)
#   -c CORPUS    the working corpus, kept between runs (default build/fuzz/runs/TARGET/corpus);
#                "-" for a temporary one, removed afterwards
#   -a FINDINGS  where crash-, leak- and timeout- inputs are written (default
#                build/fuzz/runs/TARGET)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  sed -n '5,11s/^# \{0,1\}//p' "$0" >&2
  exit 2
}

binary=""
corpus=""
findings=""
while getopts "b:c:a:" opt; do
  case "$opt" in
    b) binary="$OPTARG" ;;
    c) corpus="$OPTARG" ;;
    a) findings="$OPTARG" ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 2 ] || usage
target="$1"
seconds="$2"
shift 2
seeds="$root/fuzz/corpus/$target"
[ -d "$seeds" ] || { echo "run.sh: no seed corpus at $seeds" >&2; exit 2; }

if [ -z "$binary" ]; then
  (cd "$root" && cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --target "$target")
  binary="$root/build/fuzz/fuzz/$target"
fi

runs="$root/build/fuzz/runs/$target"
if [ "$corpus" = "-" ]; then
  corpus="$(mktemp -d)"
  trap 'rm -rf "$corpus"' EXIT
fi
corpus="${corpus:-$runs/corpus}"
findings="${findings:-$runs}"
mkdir -p "$corpus" "$findings"
for seed in "$seeds"/*; do
  [ -e "$corpus/${seed##*/}" ] || cp "$seed" "$corpus/"
done

dict=()
if [ -f "$root/fuzz/$target.dict" ]; then dict=(-dict="$root/fuzz/$target.dict"); fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
"$binary" "${dict[@]}" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
  -print_final_stats=1 -artifact_prefix="$findings/" "$@" "$corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run.sh: $target found a fault; the input is in $findings/" >&2
fi
exit "$status"
