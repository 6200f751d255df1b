#!/usr/bin/env bash
# The whole fault sweep: every mode at every injection point, with each of the three
# journals (rollback, truncate, WAL), in the release build (or the preset given, e.g.
# sanitize). Prints the summary table; exits non-zero on any violation. Extra arguments go
# to fault_sweep (--mode, --journal, --stride).
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  preset=$1
  shift
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target fault_sweep >/dev/null
exec "build/${preset}/tests/fault_sweep" --table "$@"
