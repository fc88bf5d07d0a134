#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it: lintian
# passes without errors or warnings, the package holds exactly the expected
# files and depends on the libraries the program links, and the program
# unpacked into a temporary folder prints its version, starts on a fresh
# notes folder, answers its address, and stops cleanly.
# Usage: scripts/check_package.sh [BUILD_DIR]   (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/package}

for tool in lintian dpkg-deb; do
  if ! command -v "$tool" >/dev/null; then
    echo "check_package: $tool is missing; run scripts/setup.sh" >&2
    exit 1
  fi
done

deb=$(scripts/package.sh "$build" | tail -n 1)
echo "Checking $deb"

# Warnings kept on purpose are overridden inside the package, with reasons.
lintian --fail-on error,warning "$deb"

expected="./usr/bin/quirelle
./usr/share/applications/quirelle.desktop
./usr/share/doc/quirelle/README.md
./usr/share/doc/quirelle/changelog.Debian.gz
./usr/share/doc/quirelle/copyright
./usr/share/icons/hicolor/scalable/apps/quirelle.svg
./usr/share/lintian/overrides/quirelle
./usr/share/man/man1/quirelle.1.gz"
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
if [[ "$actual" != "$expected" ]]; then
  echo "check_package: unexpected files in the package:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libstdc++6 libre2- libutf8proc libarchive; do
  if [[ "$depends" != *"$lib"* ]]; then
    echo "check_package: Depends lacks $lib: $depends" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
dpkg-deb -x "$deb" "$tmp/root"
program="$tmp/root/usr/bin/quirelle"

if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$tmp/root/usr/share/applications/quirelle.desktop"
fi

upstream=$(dpkg-deb -f "$deb" Version)
upstream=${upstream%-*}
version=$("$program" -version)
if [[ "$version" != "Quirelle $upstream "* ]]; then
  echo "check_package: unexpected version line: $version" >&2
  exit 1
fi
echo "$version"

# A home folder of its own, so that nothing can reach the real one.
HOME="$tmp/home" QUIRELLE_DIR="" "$program" -dir "$tmp/notes" -no-browser \
  >"$tmp/out" 2>"$tmp/err" &
pid=$!
address=""
for _ in $(seq 100); do
  address=$(sed -n 's/^Open in the browser: //p' "$tmp/out")
  [[ -n "$address" ]] && break
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$address" ]]; then
  echo "check_package: no address printed" >&2
  cat "$tmp/out" "$tmp/err" >&2
  exit 1
fi
cat "$tmp/out"

# The printed address logs in: 303 to the page.
authority=${address#http://}
authority=${authority%%/*}
port=${authority##*:}
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' \
  "/${address#http://*/}" "$authority" >&3
status=$(head -n 1 <&3 | tr -d '\r')
exec 3<&-
if [[ "$status" != "HTTP/1.1 303 "* ]]; then
  echo "check_package: the address answered: $status" >&2
  exit 1
fi

kill -TERM "$pid"
code=0
wait "$pid" || code=$?
pid=""
if [[ $code -ne 0 || "$(tail -n 1 "$tmp/out")" != "Quirelle stopped." ]]; then
  echo "check_package: stopping ended with code $code" >&2
  cat "$tmp/out" "$tmp/err" >&2
  exit 1
fi
echo "Package check passed."
