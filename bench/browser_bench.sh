#!/usr/bin/env bash
# Browser benchmark of the client: generates notes folders with make_vault
# (once; they are kept for later runs) and measures each in headless Chromium.
# Usage: bench/browser_bench.sh BUILD_DIR [N...]   (N defaults to 10000 100000)
# BUILD_DIR needs -DQUIRELLE_BENCH=ON for make_vault. QUIRELLE_BIN measures
# another program binary; QUIRELLE_BENCH_VAULTS chooses where folders go.
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [N...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
counts=("$@")
[[ ${#counts[@]} -eq 0 ]] && counts=(10000 100000)
root=$(cd "$(dirname "$0")/.." && pwd)
vaults=${QUIRELLE_BENCH_VAULTS:-${TMPDIR:-/tmp}/quirelle-bench-vaults}
bin=${QUIRELLE_BIN:-$build/quirelle}
if [[ ! -d $root/tests/e2e/node_modules/playwright-core ]]; then
  (cd "$root/tests/e2e" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
folders=()
for n in "${counts[@]}"; do
  dir=$vaults/notes-$n
  if [[ ! -f $dir/.bench-count ]]; then
    rm -rf "$dir"
    "$build/bench/make_vault" "$dir" "$n" >/dev/null
    echo "$n" >"$dir/.bench-count"
  fi
  folders+=("$dir")
done
exec node "$root/bench/browser_bench.mjs" "$bin" "${folders[@]}"
