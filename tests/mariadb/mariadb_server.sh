#!/usr/bin/env bash
# A throwaway MariaDB server for the tests: a data folder made by mariadb-install-db in a
# fresh temporary folder, run by the unprivileged mysql user, listening on a Unix socket
# only (no TCP), with a user that the tests log in as. It installs nothing:
# scripts/setup.sh does.
#
#   tests/mariadb/mariadb_server.sh run <command...>   start, run the command with
#                                                      DBFRAME_MYSOCKET and DBFRAME_MYUSER
#                                                      set, stop
#   source tests/mariadb/mariadb_server.sh; mariadb_server_start; ...; mariadb_server_stop
#
# The server is stopped and its folder removed by a trap whatever happens.

MARIADB_BIN=${MARIADB_BIN:-/usr/sbin/mariadbd}
MARIADB_INSTALL_DB=${MARIADB_INSTALL_DB:-/usr/bin/mariadb-install-db}
MARIADB_RUN_AS=${MARIADB_RUN_AS:-mysql}
MARIADB_SERVER_DIR=""

mariadb_server_stop() {
  if [ -n "$MARIADB_SERVER_DIR" ] && [ -d "$MARIADB_SERVER_DIR" ]; then
    local pid=""
    [ -f "$MARIADB_SERVER_DIR/mariadbd.pid" ] && pid=$(cat "$MARIADB_SERVER_DIR/mariadbd.pid")
    if [ -n "$pid" ]; then
      # Nothing in a throwaway server is worth a clean shutdown.
      kill -KILL "$pid" 2>/dev/null || true
      local i
      for i in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
    rm -rf "$MARIADB_SERVER_DIR"
  fi
  MARIADB_SERVER_DIR=""
}

# Starts the server and exports where it listens. Answers non-zero when it cannot.
mariadb_server_start() {
  if [ ! -x "$MARIADB_BIN" ] || [ ! -x "$MARIADB_INSTALL_DB" ]; then
    echo "mariadb_server: no MariaDB server at $MARIADB_BIN (scripts/setup.sh installs it)" >&2
    return 1
  fi
  MARIADB_SERVER_DIR=$(mktemp -d /tmp/dbframe-mariadb.XXXXXX) || return 1
  chmod 755 "$MARIADB_SERVER_DIR"
  local dir=$MARIADB_SERVER_DIR user=dbframe
  mkdir "$dir/data"
  # Settings for a server whose data is thrown away: no durability, small buffers, and
  # the character set the tests store text in.
  cat >"$dir/my.cnf" <<EOF
[mariadbd]
datadir=$dir/data
socket=$dir/mysqld.sock
pid-file=$dir/mariadbd.pid
log-error=$dir/server.log
skip-networking
skip-name-resolve
character-set-server=utf8mb4
collation-server=utf8mb4_bin
innodb-buffer-pool-size=32M
innodb-log-file-size=16M
innodb-flush-log-at-trx-commit=0
innodb-doublewrite=0
innodb-flush-method=nosync
sync-frm=0
performance-schema=0
max-connections=200
lock-wait-timeout=30
innodb-lock-wait-timeout=5
EOF
  chmod 644 "$dir/my.cnf"
  # The tests' user, made at every start: the system tables hold it from then on.
  cat >"$dir/init.sql" <<EOF
CREATE USER IF NOT EXISTS '$user'@'localhost';
GRANT ALL ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
EOF
  chmod 644 "$dir/init.sql"
  # The server writes its socket, pid file and log beside the data.
  chown -R "$MARIADB_RUN_AS": "$dir" || return 1
  if ! "$MARIADB_INSTALL_DB" --defaults-file="$dir/my.cnf" --user="$MARIADB_RUN_AS" \
       --skip-test-db --auth-root-authentication-method=socket >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    return 1
  fi
  runuser -u "$MARIADB_RUN_AS" -- "$MARIADB_BIN" --defaults-file="$dir/my.cnf" \
    --init-file="$dir/init.sql" </dev/null >/dev/null 2>&1 &
  local i
  for i in $(seq 300); do
    [ -S "$dir/mysqld.sock" ] && [ -f "$dir/mariadbd.pid" ] && break
    sleep 0.1
  done
  if [ ! -S "$dir/mysqld.sock" ]; then
    cat "$dir/server.log" >&2
    return 1
  fi
  export DBFRAME_MYSOCKET="$dir/mysqld.sock" DBFRAME_MYUSER="$user"
  echo "mariadb_server: MariaDB on $DBFRAME_MYSOCKET"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  if [ "${1:-}" != "run" ] || [ $# -lt 2 ]; then
    echo "usage: $0 run <command...>" >&2
    exit 2
  fi
  shift
  trap mariadb_server_stop EXIT
  trap "exit 1" INT TERM
  mariadb_server_start || exit 1
  "$@"
fi
