#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the tests, on a Unix socket in a fresh temporary
# folder, owned by the postgres user (initdb refuses to run as root), with a pgbouncer in
# transaction pooling mode in front of it. It installs nothing: scripts/setup.sh does.
#
#   tests/pg/pg_server.sh run <command...>   start, run the command with DBFRAME_PGHOST,
#                                            DBFRAME_PGPORT and DBFRAME_PGUSER set (and
#                                            DBFRAME_PGBOUNCER_PORT, pgbouncer's), stop
#   source tests/pg/pg_server.sh; pg_server_start; ...; pg_server_stop
#
# The server is stopped and its folder removed by a trap whatever happens. PG_SERVER_OPTIONS
# adds server settings (-c name=value ...), PGBOUNCER_POOL_SIZE sets the pooler's server
# sessions per database and user (4).

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_SERVER_DIR=""
PGBOUNCER=${PGBOUNCER:-/usr/sbin/pgbouncer}

pg_server_stop() {
  if [ -n "$PG_SERVER_DIR" ] && [ -d "$PG_SERVER_DIR" ]; then
    if [ -f "$PG_SERVER_DIR/pgbouncer.pid" ]; then
      kill "$(cat "$PG_SERVER_DIR/pgbouncer.pid")" 2>/dev/null || true
    fi
    runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_SERVER_DIR/data" -m immediate -w stop \
      >/dev/null 2>&1 || true
    rm -rf "$PG_SERVER_DIR"
  fi
  PG_SERVER_DIR=""
}

# pgbouncer in transaction pooling mode in front of the server, every database passed
# through (it refuses to run as root). Answers non-zero when it cannot start.
pgbouncer_start() {
  local server_port=$1 user=$2
  if [ ! -x "$PGBOUNCER" ]; then
    echo "pg_server: no pgbouncer at $PGBOUNCER (scripts/setup.sh installs it)" >&2
    return 1
  fi
  local port=$((server_port + 1)) i
  printf '"%s" ""\n' "$user" >"$PG_SERVER_DIR/pgbouncer.users"
  {
    echo "[databases]"
    echo "* = host=$PG_SERVER_DIR port=$server_port"
    echo "[pgbouncer]"
    echo "listen_port = $port"
    echo "unix_socket_dir = $PG_SERVER_DIR"
    echo "auth_type = trust"
    echo "auth_file = $PG_SERVER_DIR/pgbouncer.users"
    echo "pool_mode = transaction"
    echo "max_client_conn = 100"
    echo "default_pool_size = ${PGBOUNCER_POOL_SIZE:-4}"
    echo "logfile = $PG_SERVER_DIR/pgbouncer.log"
    echo "pidfile = $PG_SERVER_DIR/pgbouncer.pid"
  } >"$PG_SERVER_DIR/pgbouncer.ini"
  chown postgres: "$PG_SERVER_DIR"/pgbouncer.* || return 1
  if ! runuser -u postgres -- "$PGBOUNCER" -q -d "$PG_SERVER_DIR/pgbouncer.ini"; then
    cat "$PG_SERVER_DIR/pgbouncer.log" >&2
    return 1
  fi
  for i in $(seq 50); do
    [ -S "$PG_SERVER_DIR/.s.PGSQL.$port" ] && break
    sleep 0.1
  done
  if [ ! -S "$PG_SERVER_DIR/.s.PGSQL.$port" ]; then
    cat "$PG_SERVER_DIR/pgbouncer.log" >&2
    return 1
  fi
  export DBFRAME_PGBOUNCER_PORT="$port"
  echo "pg_server: pgbouncer (transaction pooling) on $PG_SERVER_DIR port $port"
}

# Starts the cluster and exports where it listens. Answers non-zero when it cannot.
pg_server_start() {
  if [ ! -x "$PG_BIN/initdb" ]; then
    echo "pg_server: no PostgreSQL server in $PG_BIN (scripts/setup.sh installs it)" >&2
    return 1
  fi
  PG_SERVER_DIR=$(mktemp -d /tmp/dbframe-pg.XXXXXX) || return 1
  chmod 755 "$PG_SERVER_DIR"
  chown postgres: "$PG_SERVER_DIR" || return 1
  local port=$((20000 + RANDOM % 20000))
  local user=dbframe
  if ! runuser -u postgres -- "$PG_BIN/initdb" -D "$PG_SERVER_DIR/data" -U "$user" -A trust \
       -E UTF8 --locale=C --no-sync >"$PG_SERVER_DIR/initdb.log" 2>&1; then
    cat "$PG_SERVER_DIR/initdb.log" >&2
    return 1
  fi
  if ! runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$PG_SERVER_DIR/data" -w \
       -l "$PG_SERVER_DIR/server.log" \
       -o "-k $PG_SERVER_DIR -c listen_addresses='' -p $port -c fsync=off \
           -c synchronous_commit=off -c full_page_writes=off ${PG_SERVER_OPTIONS:-}" \
       start >/dev/null; then
    cat "$PG_SERVER_DIR/server.log" >&2
    return 1
  fi
  export DBFRAME_PGHOST="$PG_SERVER_DIR" DBFRAME_PGPORT="$port" DBFRAME_PGUSER="$user"
  echo "pg_server: PostgreSQL on $DBFRAME_PGHOST port $DBFRAME_PGPORT"
  # Without it only the tests through a pooler cannot run (they skip, and fail in CI).
  pgbouncer_start "$port" "$user" || echo "pg_server: pgbouncer did not start" >&2
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ "${1:-}" != "run" ] || [ $# -lt 2 ]; then
    echo "usage: $0 run <command...>" >&2
    exit 2
  fi
  shift
  trap pg_server_stop EXIT
  trap "exit 1" INT TERM
  pg_server_start || exit 1
  "$@"
fi
