#!/usr/bin/env bash
# Installs what is missing, builds Quirelle and starts it. Extra arguments
# go to the program, e.g. scripts/run.sh -dir ~/Notes
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release --target quirelle -j"$(nproc)"
exec build/release/quirelle "$@"
