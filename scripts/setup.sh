#!/usr/bin/env bash
# Installs, on a Debian machine, whatever dbframe's build and tests need and is missing.
set -euo pipefail

packages=(cmake ninja-build g++ make pkg-config libsqlite3-dev libgtest-dev libgmock-dev
          libbenchmark-dev clang libclang-rt-dev libpq-dev postgresql-15 pgbouncer
          "$@")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
