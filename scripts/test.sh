#!/usr/bin/env bash
# Builds dbframe and runs every test: in a debug build and a release build (value checks
# on and off), in AddressSanitizer + UndefinedBehaviorSanitizer builds (both modes), the
# threads tests in a ThreadSanitizer build (any report fails them), and a short run of
# each libFuzzer target (clang). One throwaway PostgreSQL server and one throwaway MariaDB
# server serve every preset's server tests; both are stopped whatever happens.
#
# The presets run in two lanes side by side, each building with half of the cores: a
# test run waits on servers, sleeps and child processes much of the time, and the other
# lane's build fills it. Each preset's output is printed whole when it ends.
# Warnings are errors. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

lanes=("debug sanitize tsan" "release sanitize-nochecks fuzz")
cores=$(nproc 2>/dev/null || echo 2)
lane_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(((cores + 1) / 2))}
status=0
work=$(mktemp -d)
# shellcheck source=../tests/pg/pg_server.sh
source tests/pg/pg_server.sh
# shellcheck source=../tests/mariadb/mariadb_server.sh
source tests/mariadb/mariadb_server.sh
cleanup() {
  # A lane still running (after INT or TERM) is stopped before its servers.
  local pids
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null
  wait 2>/dev/null
  pg_server_stop
  mariadb_server_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
if ! pg_server_start; then
  echo "the PostgreSQL server did not start: its tests skip (and fail in CI)"
  [ "${CI:-}" = "true" ] && status=1
fi
if ! mariadb_server_start; then
  echo "the MariaDB server did not start: its tests skip (and fail in CI)"
  [ "${CI:-}" = "true" ] && status=1
fi

# Builds and tests one preset; its output goes to $work/<preset>.log, its counts and
# outcome to $work/<preset>.result ("passed failed ok|failed").
run_preset() {
  local preset=$1 log="$work/$1.log" start=$SECONDS built
  {
    echo "=== ${preset}"
    if ! cmake --preset "$preset" -DDBFRAME_WERROR=ON >/dev/null ||
       ! CMAKE_BUILD_PARALLEL_LEVEL=$lane_jobs cmake --build --preset "$preset"; then
      echo "build failed: ${preset}"
      echo "0 0 failed" >"$work/$preset.result"
      return
    fi
    built=$SECONDS
    local outcome=ok
    ctest --preset "$preset" -j 2 || outcome=failed
    local summary p=0 f=0
    summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$summary" ]; then
      f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
      p=$(($(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary") - f))
    else
      outcome=failed
    fi
    echo "=== ${preset}: ${p} passed, ${f} failed (build $((built - start)) s, tests $((SECONDS - built)) s)"
    echo "$p $f $outcome" >"$work/$preset.result"
  } >"$log" 2>&1
}

# Runs a lane's presets one after another, printing each one's output when it ends.
run_lane() {
  local preset
  for preset in $1; do
    run_preset "$preset"
    flock "$work/print.lock" cat "$work/$preset.log"
  done
}

echo "building with ${lane_jobs} job(s) per lane, ${#lanes[@]} lanes"
for lane in "${lanes[@]}"; do
  run_lane "$lane" &
done
wait

passed=0
failed=0
for lane in "${lanes[@]}"; do
  for preset in $lane; do
    read -r p f outcome <"$work/$preset.result" 2>/dev/null || { p=0 f=0 outcome=failed; }
    passed=$((passed + p))
    failed=$((failed + f))
    [ "$outcome" = ok ] || status=1
    tail -n 1 "$work/$preset.log"
  done
done

echo
echo "total: ${passed} passed, ${failed} failed (${SECONDS} s)"
exit "$status"
