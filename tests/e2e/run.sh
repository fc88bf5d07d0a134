#!/usr/bin/env bash
# Runs the browser tests against one Quirelle binary.
# Usage: tests/e2e/run.sh <path-to-quirelle>
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 <path-to-quirelle>" >&2
  exit 2
fi
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core || ! -d node_modules/axe-core ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent
fi
export QUIRELLE_BIN="$bin"
exec node --test --test-concurrency=1 ./*.test.mjs
