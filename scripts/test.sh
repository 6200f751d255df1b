#!/usr/bin/env bash
# Builds dbframe and runs every test: in a debug build and a release build (value checks
# on and off), in AddressSanitizer + UndefinedBehaviorSanitizer builds (both modes), the
# threads tests in a ThreadSanitizer build (any report fails them), and a short run of
# each libFuzzer target (clang). One throwaway PostgreSQL server and one throwaway MariaDB
# server serve every preset's server tests; both are stopped whatever happens.
#
# Building and testing overlap: one preset's tests run while the next preset builds. The
# builds take every core at a lower priority, so that the tests, which wait on servers,
# sleeps and child processes much of the time, run when they are ready to. Each preset's
# output is printed whole when its tests end.
# Warnings are errors. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

# The longest builds first, so that the last preset built has short tests.
presets=(sanitize-nochecks sanitize release debug fuzz tsan)
status=0
work=$(mktemp -d)
# shellcheck source=../tests/pg/pg_server.sh
source tests/pg/pg_server.sh
# shellcheck source=../tests/mariadb/mariadb_server.sh
source tests/mariadb/mariadb_server.sh
cleanup() {
  # The builder still running (after INT or TERM) is stopped before the servers, and so
  # is what it started.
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

# Configures and builds every preset in turn; $work/<preset>.built (or .failed) tells the
# tests that it is done, its output is in $work/<preset>.build.
build_all() {
  local preset start
  for preset in "${presets[@]}"; do
    start=$SECONDS
    if nice -n 10 cmake --preset "$preset" -DDBFRAME_WERROR=ON >"$work/$preset.build" 2>&1 &&
       nice -n 10 cmake --build --preset "$preset" >>"$work/$preset.build" 2>&1; then
      echo "$((SECONDS - start))" >"$work/$preset.built"
    else
      echo "$((SECONDS - start))" >"$work/$preset.failed"
    fi
  done
}

build_all &
builder=$!

passed=0
failed=0
summaries=()
for preset in "${presets[@]}"; do
  while [ ! -e "$work/$preset.built" ] && [ ! -e "$work/$preset.failed" ]; do
    sleep 1
  done
  echo "=== ${preset}"
  if [ -e "$work/$preset.failed" ]; then
    cat "$work/$preset.build"
    summaries+=("=== ${preset}: build failed")
    echo "${summaries[-1]}"
    status=1
    continue
  fi
  # The build's own lines are left out when it went well: they say nothing.
  start=$SECONDS
  log="$work/$preset.log"
  ctest --preset "$preset" -j 2 >"$log" 2>&1 || status=1
  cat "$log"
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
    summaries+=("=== ${preset}: $((t - f)) passed, ${f} failed (build $(cat "$work/$preset.built") s, tests $((SECONDS - start)) s)")
  else
    status=1
    summaries+=("=== ${preset}: no test summary")
  fi
  echo "${summaries[-1]}"
done
# Not a plain wait: the MariaDB server runs as a job of this shell too.
wait "$builder"

echo
printf '%s\n' "${summaries[@]}"
echo "total: ${passed} passed, ${failed} failed (${SECONDS} s)"
exit "$status"
