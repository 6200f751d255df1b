#!/usr/bin/env bash
# Runs the notes example twice against a fresh database (the first run makes its table,
# the second finds it) and checks what it printed.
# Usage: run_notes.sh <notes binary> sqlite|postgresql|mariadb
# The PostgreSQL run needs DBFRAME_PGHOST (DBFRAME_PGPORT, DBFRAME_PGUSER), as
# tests/pg/pg_server.sh sets them, and the MariaDB run DBFRAME_MYSOCKET and DBFRAME_MYUSER,
# as tests/mariadb/mariadb_server.sh sets them; without them it skips (exit 77), and fails
# when CI=true.
set -euo pipefail
notes=$1
engine=$2
work=$(mktemp -d)
db=""
mydb=""
cleanup() {
  if [ -n "$db" ]; then
    "$pgbin/dropdb" "${pgargs[@]}" --if-exists --force "$db" >/dev/null 2>&1 || true
  fi
  if [ -n "$mydb" ]; then
    mariadb -S "$DBFRAME_MYSOCKET" -u "$DBFRAME_MYUSER" -e "DROP DATABASE IF EXISTS $mydb" \
      >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

case $engine in
  sqlite)
    url="sqlite:$work/notes.db?busy_timeout=2000"
    ;;
  postgresql)
    if [ -z "${DBFRAME_PGHOST:-}" ]; then
      echo "no PostgreSQL server: run through tests/pg/pg_server.sh run ..., or set DBFRAME_PGHOST"
      [ "${CI:-}" = "true" ] && exit 1
      exit 77
    fi
    pgbin=${PG_BIN:-/usr/lib/postgresql/15/bin}
    [ -x "$pgbin/createdb" ] || pgbin=$(dirname "$(command -v createdb)")
    pgargs=(-h "$DBFRAME_PGHOST")
    [ -n "${DBFRAME_PGPORT:-}" ] && pgargs+=(-p "$DBFRAME_PGPORT")
    [ -n "${DBFRAME_PGUSER:-}" ] && pgargs+=(-U "$DBFRAME_PGUSER")
    db="dbframe_notes_$$"
    "$pgbin/createdb" "${pgargs[@]}" "$db"
    # A socket folder goes in the query; '/' needs no escape there.
    url="postgresql://${DBFRAME_PGUSER:-}@/$db?host=$DBFRAME_PGHOST"
    [ -n "${DBFRAME_PGPORT:-}" ] && url+="&port=$DBFRAME_PGPORT"
    ;;
  mariadb)
    if [ -z "${DBFRAME_MYSOCKET:-}" ]; then
      echo "no MariaDB server: run through tests/mariadb/mariadb_server.sh run ..., or set DBFRAME_MYSOCKET"
      [ "${CI:-}" = "true" ] && exit 1
      exit 77
    fi
    mydb="dbframe_notes_$$"
    mariadb -S "$DBFRAME_MYSOCKET" -u "$DBFRAME_MYUSER" -e "CREATE DATABASE $mydb CHARACTER SET utf8mb4"
    url="mariadb://${DBFRAME_MYUSER}@/$mydb?socket=$DBFRAME_MYSOCKET"
    ;;
  *)
    echo "unknown engine $engine" >&2
    exit 2
    ;;
esac

status=0
expect() {
  if ! grep -qF -- "$2" <<<"$1"; then
    echo "expected the line: $2"
    status=1
  fi
}

first=$(cd "$work" && "$notes" "$url") || { echo "$first"; echo "first run failed"; exit 1; }
echo "$first"
expect "$first" "no notes yet, making the table; the database said: "
expect "$first" "    #1 [3] Renew the passport 🛂: photo booth"
expect "$first" "    #3 [2] Book the Tōkyō hotel"
expect "$first" "titles with \"Zoë\":
    #2 [2] Crème brûlée for Zoë: eggs, cream, sugar"
expect "$first" "cleared 1 done note(s); left:
    #5 [3] Fetch the passport"

second=$(cd "$work" && "$notes" "$url") || { echo "$second"; echo "second run failed"; exit 1; }
echo "$second"
expect "$second" "4 notes, top priority 3"
expect "$second" "cleared 1 done note(s); left:"
exit "$status"
