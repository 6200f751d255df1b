#!/usr/bin/env bash
# A PostgreSQL server of one test's own, for the test to stop at once and start again while
# the shared server (pg_server.sh) goes on serving the other tests. On a Unix socket in a
# fresh temporary folder, owned by the postgres user. Commits reach the operating system
# before they are acknowledged (synchronous_commit on; fsync off: the machine does not
# crash, only the server stops), so an immediate stop loses no acknowledged commit.
#
#   restartable_server.sh start <pid>       prints "<folder> <port> <user>"; the server stops
#                                           by itself once process <pid> has ended
#   restartable_server.sh restart <folder>  stops it at once (-m immediate), starts it again
#   restartable_server.sh stop <folder>     stops it and removes the folder
set -uo pipefail

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
user=dbframe

server_start() {
  local dir=$1 port
  port=$(cat "$dir/port")
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$dir/data" -w -l "$dir/server.log" \
    -o "-k $dir -c listen_addresses='' -p $port -c fsync=off -c synchronous_commit=on" \
    start >/dev/null || { cat "$dir/server.log" >&2; return 1; }
}

server_stop() {
  runuser -u postgres -- "$PG_BIN/pg_ctl" -D "$1/data" -m immediate -w stop >/dev/null 2>&1
}

case "${1:-}" in
  start)
    watched=${2:?usage: $0 start <pid>}
    [ -x "$PG_BIN/initdb" ] || { echo "no PostgreSQL server in $PG_BIN" >&2; exit 1; }
    dir=$(mktemp -d /tmp/dbframe-pg-own.XXXXXX) || exit 1
    chmod 755 "$dir"
    echo $((20000 + RANDOM % 20000)) >"$dir/port"
    chown -R postgres: "$dir" || exit 1
    if ! runuser -u postgres -- "$PG_BIN/initdb" -D "$dir/data" -U "$user" -A trust -E UTF8 \
         --locale=C --no-sync >"$dir/initdb.log" 2>&1; then
      cat "$dir/initdb.log" >&2
      rm -rf "$dir"
      exit 1
    fi
    server_start "$dir" || { rm -rf "$dir"; exit 1; }
    # The test may die without stopping it: once its process is gone, so is the server.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null && [ -d "$2" ]; do sleep 1; done
                    exec bash "$3" stop "$2"' watchdog "$watched" "$dir" "$0" \
      </dev/null >/dev/null 2>&1 &
    echo "$dir $(cat "$dir/port") $user"
    ;;
  restart)
    dir=${2:?usage: $0 restart <folder>}
    server_stop "$dir"
    server_start "$dir"
    ;;
  stop)
    dir=${2:?usage: $0 stop <folder>}
    [ -d "$dir/data" ] || exit 0
    server_stop "$dir"
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start <pid> | restart <folder> | stop <folder>" >&2
    exit 2
    ;;
esac
