#!/usr/bin/env bash
# The MariaDB benchmark: builds the bench preset, starts a throwaway server (no durability,
# Unix socket), runs the sides against it, and stops it whatever happens. Arguments go to
# the timing run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build mariadb-server
cmake --preset bench >/dev/null
cmake --build --preset bench --target dbframe_my_bench
tests/mariadb/mariadb_server.sh run build/bench/bench/dbframe_my_bench "$@"
