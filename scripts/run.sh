#!/usr/bin/env bash
# Builds the two exercise programs (release) and runs them side by side in run/:
# insert_writer fills test.db while update_writer updates row 1 of test2.db, which a third
# process locks for a few seconds in mid-run. Ends with a summary; takes about 45 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

# One line per step; a step that fails shows its whole log.
step_log=$(mktemp)
trap 'rm -f "$step_log"' EXIT
step() {
  local what=$1
  shift
  printf '%s ... ' "$what"
  if "$@" >"$step_log" 2>&1; then
    echo "done"
  else
    echo "failed:"
    cat "$step_log"
    exit 1
  fi
}
# Running needs only the build tools and SQLite, not the test suite's.
step "setup: the build tools" scripts/setup.sh build
step "configure: the programs preset" cmake --preset programs
step "build: update_writer, insert_writer, lock_holder" \
  cmake --build --preset programs --target update_writer insert_writer lock_holder
bin="$PWD/build/programs/programs"

rm -rf run
mkdir run
cd run

say() { printf '[%2ds] %s\n' "$SECONDS" "$*"; }

"$bin/lock_holder" test2.db "CREATE TABLE tbl (id integer primary key, name varchar(30))" \
  "INSERT INTO tbl VALUES (1, 'Row 1')"
SECONDS=0
say "insert_writer: creates tbl in test.db, inserts 20 rows 2 s apart (logs nothing)"
"$bin/insert_writer" &
insert_pid=$!
say "update_writer: updates row 1 of tbl in test2.db every 20 ms for 40 s"
"$bin/update_writer" >update_writer.log &
update_pid=$!

sleep 5
say "lock_holder: holds test2.db exclusively for 3 s"
"$bin/lock_holder" --when "SELECT 1 FROM tbl WHERE name = 'Updated name'" --hold 3000 test2.db
say "lock_holder: released test2.db; update_writer carries on"
say "waiting for both programs to finish ..."
wait "$update_pid"
say "update_writer finished"
wait "$insert_pid"
say "insert_writer finished"

echo
echo "Summary (files in $PWD):"
rows=$("$bin/lock_holder" test.db "SELECT id, name FROM tbl ORDER BY id")
echo "  test.db, tbl: $(grep -c . <<<"$rows") rows, from \"$(head -n 1 <<<"$rows" | tr '\t' ' ')\"" \
  "to \"$(tail -n 1 <<<"$rows" | tr '\t' ' ')\" (id, name)"
echo "  test2.db, row 1: $("$bin/lock_holder" test2.db "SELECT name FROM tbl WHERE id = 1")"
echo "  update_writer wrote $(wc -l <update_writer.log) lines (update_writer.log), by count:"
sort update_writer.log | uniq -c | sed 's/^/  /'
