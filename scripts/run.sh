#!/usr/bin/env bash
# Builds update_writer and insert_writer and runs them in a scratch folder, run/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target update_writer insert_writer
echo "Built build/release/programs/update_writer and insert_writer; nothing to run yet."
