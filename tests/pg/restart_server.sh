#!/usr/bin/env bash
# A second throwaway PostgreSQL cluster (with its own pgbouncer) for the tests that restart
# the server or kill the pooler, so that the cluster the other tests share is never touched.
# It runs the command with DBFRAME_PGHOST, DBFRAME_PGPORT, DBFRAME_PGUSER and
# DBFRAME_PGBOUNCER_PORT pointing at this cluster, and with
#   DBFRAME_PG_CTL              the cluster's pg_ctl, as the postgres user, with its -D and -l:
#                               "$DBFRAME_PG_CTL -w -m immediate restart" restarts it
#   DBFRAME_PGBOUNCER_PIDFILE   where the pooler's process id is
# and stops the cluster and the pooler whatever happens.
#
#   tests/pg/restart_server.sh <command...>
#
# Without a PostgreSQL server installed it answers 77 (skipped), except in CI (CI=true),
# where that is a failure.

set -uo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <command...>" >&2
  exit 2
fi
# shellcheck source=tests/pg/pg_server.sh
# Every way of meeting a lost session holds a server session of its own; what a commit
# acknowledged must survive an immediate shutdown (the other tests may lose it).
export PGBOUNCER_POOL_SIZE=24
export PG_SERVER_OPTIONS="-c synchronous_commit=on"
source "$(dirname "$0")/pg_server.sh"
if [ ! -x "$PG_BIN/initdb" ]; then
  echo "restart_server: no PostgreSQL server in $PG_BIN" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
trap pg_server_stop EXIT
trap "exit 1" INT TERM
pg_server_start || exit 1
export DBFRAME_PG_CTL="runuser -u postgres -- $PG_BIN/pg_ctl -D $PG_SERVER_DIR/data -l $PG_SERVER_DIR/server.log"
export DBFRAME_PGBOUNCER_PIDFILE="$PG_SERVER_DIR/pgbouncer.pid"
"$@"
