#!/usr/bin/env bash
# Installs, on a Debian machine, whatever dbframe needs and is missing.
#
#   scripts/setup.sh [GROUP|PACKAGE]...
#
# Groups: build (compiler, CMake, SQLite, libpq, MariaDB Connector/C: enough to build the
# libraries and programs), test (the test suite, fuzz targets, and the PostgreSQL server and
# pooler and the MariaDB server the tests start), bench (the benchmarks). Any other word is a
# Debian package to install as well. Without a group, every group is installed.
set -euo pipefail

build=(cmake ninja-build g++ make pkg-config libsqlite3-dev libpq-dev libmariadb-dev)
test=(libgtest-dev libgmock-dev clang libclang-rt-dev postgresql-15 pgbouncer mariadb-server)
bench=(libbenchmark-dev)

packages=()
groups=0
extra=()
for word in "$@"; do
  case "$word" in
    build) packages+=("${build[@]}"); groups=1 ;;
    test) packages+=("${build[@]}" "${test[@]}"); groups=1 ;;
    bench) packages+=("${build[@]}" "${bench[@]}"); groups=1 ;;
    *) extra+=("$word") ;;
  esac
done
if ((groups == 0)); then packages+=("${build[@]}" "${test[@]}" "${bench[@]}"); fi
packages+=(${extra[@]+"${extra[@]}"})

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  # Each package once, in the order first asked for.
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
