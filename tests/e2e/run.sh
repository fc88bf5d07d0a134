#!/usr/bin/env bash
# Runs the browser tests against one Quirelle binary: all in this folder, or
# the test files named after it (relative to this folder).
# Usage: tests/e2e/run.sh <path-to-quirelle> [test-file...]
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 <path-to-quirelle> [test-file...]" >&2
  exit 2
fi
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core || ! -d node_modules/axe-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
fi
export QUIRELLE_BIN="$bin"
if [[ $# -gt 0 ]]; then
  exec node --test --test-concurrency=1 "$@"
fi
exec node --test --test-concurrency=1 ./*.test.mjs
