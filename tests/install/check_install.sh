#!/usr/bin/env bash
# Installs dbframe into a temporary prefix, builds the examples against the installed
# CMake package (and one through pkg-config, one through add_subdirectory) and runs them.
# Usage: check_install.sh <dbframe source folder>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen=(-G Ninja)

echo "--- install"
cmake -S "$src" -B "$work/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DDBFRAME_BUILD_TESTS=OFF -DDBFRAME_BUILD_PROGRAMS=OFF >/dev/null
cmake --build "$work/build" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

echo "--- examples through find_package(dbframe CONFIG)"
cmake -S "$src/examples" -B "$work/examples" "${gen[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
mkdir "$work/run"
for example in insert_rows read_rows retry_locked describe_schema notes pooled_workers; do
  echo "--- run ${example}"
  (cd "$work/run" && "$work/examples/$example")
done

# The server drivers come with the package when their client libraries were found: notes
# links them, and a URL of theirs reaches a registered driver (not "no driver linked in").
drivers=()
[ -d "$work/prefix/include/dbpostgres" ] && drivers+=(postgresql:-DNOTES_WITH_POSTGRES)
[ -d "$work/prefix/include/dbmariadb" ] && drivers+=(mariadb:-DNOTES_WITH_MARIADB)
defines=()
for driver in ${drivers[@]+"${drivers[@]}"}; do
  scheme=${driver%%:*}
  defines+=("${driver#*:}")
  out=$("$work/examples/notes" "$scheme://nobody@localhost:1/none" || true)
  if grep -q "driver is linked in" <<<"$out"; then
    echo "the installed package lacks the $scheme driver: $out"
    exit 1
  fi
done

echo "--- examples through pkg-config"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/read_rows_pc" "$src/examples/read_rows.cpp" $(pkg-config --cflags --libs dbframe)
(cd "$work/run" && "$work/read_rows_pc" >/dev/null)
# shellcheck disable=SC2046
g++ -std=c++17 ${defines[@]+"${defines[@]}"} -o "$work/notes_pc" \
  "$src/examples/notes.cpp" $(pkg-config --cflags --libs dbframe)

echo "--- an example through add_subdirectory"
cmake -S "$src/tests/install/subdir" -B "$work/subdir" "${gen[@]}" -DDBFRAME_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/subdir" >/dev/null
(cd "$work/run" && "$work/subdir/read_rows" >/dev/null)
echo "install check passed"
