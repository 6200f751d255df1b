#!/usr/bin/env bash
# A throwaway PostgreSQL primary with a streaming standby, for the failover tests: each on
# a Unix socket in its own folder of one fresh temporary folder, owned by the postgres
# user, the standby made with pg_basebackup -R. Replication is synchronous
# (synchronous_standby_names='*' on the primary, and on its command line only, so that the
# standby, once promoted, does not wait for a standby of its own): a commit the primary
# acknowledged is on the standby. It installs nothing: scripts/setup.sh does.
#
#   tests/pg/pg_pair.sh run <command...>
#
# runs the command with DBFRAME_PGPAIR_PRIMARY_HOST and _PORT, DBFRAME_PGPAIR_STANDBY_HOST
# and _PORT, DBFRAME_PGPAIR_USER, and two commands for the test to run:
# DBFRAME_PGPAIR_STOP_PRIMARY (pg_ctl stop -m immediate) and DBFRAME_PGPAIR_PROMOTE
# (pg_ctl promote, waiting until the standby takes writes). Both servers are stopped and
# the folder removed by a trap whatever happens. Without a PostgreSQL server installed it
# exits 77 (skipped), or 1 in CI (CI=true).

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_PAIR_DIR=""

pg_pair_stop() {
  if [ -n "$PG_PAIR_DIR" ] && [ -d "$PG_PAIR_DIR" ]; then
    local data
    for data in primary standby; do
      if [ -f "$PG_PAIR_DIR/$data/postmaster.pid" ]; then
        runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_PAIR_DIR/$data" -m immediate -w stop \
          >/dev/null 2>&1 || true
      fi
    done
    rm -rf "$PG_PAIR_DIR"
  fi
  PG_PAIR_DIR=""
}

pg_pair_fail() {
  echo "pg_pair: $1" >&2
  local log
  for log in "$PG_PAIR_DIR"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  return 1
}

# Starts the server on data with its socket in folder sock at port, and extra settings.
pg_pair_server() {
  local data=$1 sock=$2 port=$3 extra=$4
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_PAIR_DIR/$data" -w -t 60 \
    -l "$PG_PAIR_DIR/$data.log" \
    -o "-k $PG_PAIR_DIR/$sock -c listen_addresses='' -p $port -c fsync=off \
        -c full_page_writes=off $extra" start >/dev/null
}

# Starts both and exports where they listen. Answers non-zero when it cannot.
pg_pair_start() {
  if [ ! -x "$PG_BIN/initdb" ] || [ ! -x "$PG_BIN/pg_basebackup" ]; then
    echo "pg_pair: no PostgreSQL server in $PG_BIN (scripts/setup.sh installs it)" >&2
    return 77
  fi
  PG_PAIR_DIR=$(mktemp -d /tmp/dbframe-pgpair.XXXXXX) || return 1
  chmod 755 "$PG_PAIR_DIR"
  mkdir "$PG_PAIR_DIR/a" "$PG_PAIR_DIR/b"
  chown postgres: "$PG_PAIR_DIR" "$PG_PAIR_DIR/a" "$PG_PAIR_DIR/b" || return 1
  local primary_port=$((20000 + RANDOM % 20000))
  local standby_port=$((primary_port + 1))
  local user=dbframe i state
  if ! runuser -u postgres -- "$PG_BIN/initdb" -D "$PG_PAIR_DIR/primary" -U "$user" -A trust \
       -E UTF8 --locale=C --no-sync >"$PG_PAIR_DIR/initdb.log" 2>&1; then
    pg_pair_fail "initdb failed"
    return 1
  fi
  pg_pair_server primary a "$primary_port" \
    "-c synchronous_standby_names='*' -c synchronous_commit=on" ||
    { pg_pair_fail "the primary did not start"; return 1; }
  if ! runuser -u postgres -- "$PG_BIN/pg_basebackup" -h "$PG_PAIR_DIR/a" -p "$primary_port" \
       -U "$user" -D "$PG_PAIR_DIR/standby" -R -X stream -c fast --no-sync \
       >"$PG_PAIR_DIR/basebackup.log" 2>&1; then
    pg_pair_fail "pg_basebackup failed"
    return 1
  fi
  pg_pair_server standby b "$standby_port" "-c hot_standby=on" ||
    { pg_pair_fail "the standby did not start"; return 1; }
  # Commits wait for the standby from the moment it streams as the synchronous one.
  for i in $(seq 300); do
    state=$(runuser -u postgres -- "$PG_BIN/psql" -h "$PG_PAIR_DIR/a" -p "$primary_port" \
      -U "$user" -d postgres -Atc "SELECT sync_state FROM pg_stat_replication" 2>/dev/null)
    [ "$state" = "sync" ] && break
    sleep 0.1
  done
  [ "$state" = "sync" ] || { pg_pair_fail "the standby is not streaming in sync"; return 1; }
  export DBFRAME_PGPAIR_PRIMARY_HOST="$PG_PAIR_DIR/a" DBFRAME_PGPAIR_PRIMARY_PORT="$primary_port"
  export DBFRAME_PGPAIR_STANDBY_HOST="$PG_PAIR_DIR/b" DBFRAME_PGPAIR_STANDBY_PORT="$standby_port"
  export DBFRAME_PGPAIR_USER="$user"
  export DBFRAME_PGPAIR_STOP_PRIMARY="runuser -u postgres -- $PG_BIN/pg_ctl -D $PG_PAIR_DIR/primary -m immediate -w stop"
  export DBFRAME_PGPAIR_PROMOTE="runuser -u postgres -- $PG_BIN/pg_ctl -D $PG_PAIR_DIR/standby -w -t 60 promote"
  echo "pg_pair: primary on $PG_PAIR_DIR/a port $primary_port," \
    "standby on $PG_PAIR_DIR/b port $standby_port (synchronous)"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ "${1:-}" != "run" ] || [ $# -lt 2 ]; then
    echo "usage: $0 run <command...>" >&2
    exit 2
  fi
  shift
  trap pg_pair_stop EXIT
  trap "exit 1" INT TERM
  pg_pair_start
  started=$?
  if [ "$started" -eq 77 ]; then
    [ "${CI:-}" = "true" ] && exit 1
    exit 77
  fi
  [ "$started" -eq 0 ] || exit 1
  "$@"
fi
