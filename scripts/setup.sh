#!/usr/bin/env bash
# Installs the Debian packages Quirelle needs to build, test and benchmark,
# and the browser-test driver from npm. Does nothing when all are present.
# Usage: scripts/setup.sh [--bench] [--fuzz] [--package]
#   --package  only what building the Debian package needs: no test tools,
#              no browser, nothing from npm
set -euo pipefail
cd "$(dirname "$0")/.."

# What building the program and its package needs.
packages=(
  build-essential cmake pkg-config ccache
  libboost1.81-dev nlohmann-json3-dev rapidjson-dev libre2-dev libutf8proc-dev libarchive-dev
  dpkg-dev file
)
package_only=""
for arg in "$@"; do
  [[ "$arg" == --package ]] && package_only=1
done
if [[ -z "$package_only" ]]; then
  packages+=(
    git libgtest-dev libgmock-dev clang-format
    chromium unzip zip python3 linkchecker xdg-utils syncthing
    lintian desktop-file-utils
  )
fi
for arg in "$@"; do
  case "$arg" in
    --package) ;;
    --bench) want_bench=1 ;;
    # The AddressSanitizer and libFuzzer builds need a clang that compiles
    # libstdc++ 12's std::expected<void, E> (clang 14 cannot).
    --fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
  esac
done
if [[ -n "${want_bench:-}" ]]; then
  # simdjson only for json_bench, which weighs it against the reader in use.
  packages+=(libbenchmark-dev ripgrep cmark libcmark-dev libmd4c-html0-dev wrk hyperfine time
             libsimdjson-dev bc curl python3)
  # nodejs-doc gives the real Markdown that bench/http_bench.sh renders. It
  # belongs to Debian's Node.js: where another Node.js is installed, apt
  # would remove that one to make room, so it is left out then.
  if ! dpkg -s nodejs-doc >/dev/null 2>&1 &&
     ! apt-get -s install nodejs-doc 2>/dev/null | grep -q '^Remv'; then
    packages+=(nodejs-doc)
  fi
fi
# Node.js brings npm with it; install Debian's only when no node is present.
if [[ -z "$package_only" ]] && ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core drives the system Chromium; it never downloads a browser.
if [[ -z "$package_only" && -f tests/e2e/package.json && ! -d tests/e2e/node_modules/playwright-core ]]; then
  (cd tests/e2e && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
# esbuild and the browser libraries, for scripts/vendor.sh (the bundles in
# web/vendor/ are committed: building the program does not need these).
if [[ -z "$package_only" ]]; then
  scripts/vendor.sh --install
fi
