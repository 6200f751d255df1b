#!/usr/bin/env bash
# Checks that every code block of the user guide marked <!-- snippet: FILE#NAME --> holds
# exactly the lines between "// [snippet:NAME]" and "// [end]" in examples/FILE, so the
# guide's code is the code that CI builds and runs. Usage: check_snippets.sh <source dir>
set -euo pipefail
src=$1
guide="$src/docs/guide.md"
status=0
count=0

# The region of an example, with the indentation of its first line removed.
region() {
  awk -v name="$2" '
    $0 ~ "// \\[snippet:" name "\\]" { on = 1; next }
    on && $0 ~ /\/\/ \[end\]/ { exit }
    on { lines[n++] = $0 }
    END {
      if (n == 0) exit 1
      match(lines[0], /^ */); indent = RLENGTH
      for (i = 0; i < n; i++) print substr(lines[i], indent + 1)
    }' "$1"
}

# The code block that follows a marker in the guide.
block() {
  awk -v marker="<!-- snippet: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$guide"
}

while read -r ref; do
  count=$((count + 1))
  file=${ref%%#*}
  name=${ref#*#}
  if ! expected=$(region "$src/examples/$file" "$name"); then
    echo "guide refers to a missing snippet: $ref"
    status=1
    continue
  fi
  if [ "$expected" != "$(block "$ref")" ]; then
    echo "guide snippet differs from the example: $ref"
    diff <(echo "$expected") <(block "$ref") || true
    status=1
  fi
done < <(sed -n 's/^<!-- snippet: \(.*\) -->$/\1/p' "$guide")

if [ "$count" -eq 0 ]; then
  echo "no snippets found in $guide"
  exit 1
fi
[ "$status" -eq 0 ] && echo "$count guide snippets match the examples"
exit "$status"
