#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and
# runs every test: the C++ unit tests, the fuzz corpus replays and the
# browser tests in headless Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${QUIRELLE_TEST_BUILD:-build/test}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRELLE_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest --output-on-failure -j"$(nproc)"
