#!/usr/bin/env bash
# Starts two devices on this machine that share one notes folder through
# Syncthing, each with its own Quirelle, as the two-device browser test
# does: loopback only, free ports picked at start, conflict copies on. It
# prints each device's notes folder and addresses; Ctrl+C stops everything
# and removes the temporary folders.
# Usage: scripts/two_devices.sh [path-to-quirelle]   (default: build/test/quirelle)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/test/quirelle}
if [[ ! -x "$bin" ]]; then
  echo "no program at $bin: build it first (see CONTRIBUTING.md)" >&2
  exit 2
fi
if ! command -v syncthing >/dev/null 2>&1; then
  echo "syncthing is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi
exec node tests/e2e/sync/devices.mjs "$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
