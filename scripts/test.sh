#!/usr/bin/env bash
# Builds dbframe and runs every test: in a debug build and a release build (value checks
# on and off), in AddressSanitizer + UndefinedBehaviorSanitizer builds (both modes), the
# threads tests in a ThreadSanitizer build (any report fails them), and a short run of
# each libFuzzer target (clang). One throwaway PostgreSQL server and one throwaway MariaDB
# server serve every preset's server tests; both are stopped whatever happens.
# Warnings are errors. Exits non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

presets=(debug release sanitize sanitize-nochecks tsan fuzz)
status=0
passed=0
failed=0
log=$(mktemp)
# shellcheck source=../tests/pg/pg_server.sh
source tests/pg/pg_server.sh
# shellcheck source=../tests/mariadb/mariadb_server.sh
source tests/mariadb/mariadb_server.sh
trap 'rm -f "$log"; pg_server_stop; mariadb_server_stop' EXIT
trap 'exit 1' INT TERM
if ! pg_server_start; then
  echo "the PostgreSQL server did not start: its tests skip (and fail in CI)"
  [ "${CI:-}" = "true" ] && status=1
fi
if ! mariadb_server_start; then
  echo "the MariaDB server did not start: its tests skip (and fail in CI)"
  [ "${CI:-}" = "true" ] && status=1
fi

for preset in "${presets[@]}"; do
  echo "=== ${preset}"
  if ! cmake --preset "$preset" -DDBFRAME_WERROR=ON >/dev/null ||
     ! cmake --build --preset "$preset"; then
    echo "build failed: ${preset}"
    status=1
    continue
  fi
  ctest --preset "$preset" -j 2 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$summary" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    t=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
done

echo
echo "total: ${passed} passed, ${failed} failed"
exit "$status"
