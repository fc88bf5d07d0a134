#!/usr/bin/env bash
# Rebuilds the browser libraries the program carries (web/vendor/) from the
# npm packages pinned in third_party/web/package-lock.json: each entry file
# third_party/web/NAME.mjs becomes one minified ES module web/vendor/NAME.js,
# headed by the packages and versions it holds, and each style sheet
# third_party/web/NAME.css becomes web/vendor/NAME.css with its fonts, and
# each third_party/web/classic/NAME.mjs a classic script. The
# bundles are committed, so building the program and its package needs no
# network.
#
# Usage: scripts/vendor.sh [--check | --install]
#   --check    build into a temporary folder and fail when the result
#              differs from web/vendor/ (the committed bundles match the
#              lock file)
#   --install  only install the locked packages (when the lock changed
#              since they were installed), building nothing
set -euo pipefail
cd "$(dirname "$0")/.."

check=""
install_only=""
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    --install) install_only=1 ;;
    *) echo "usage: scripts/vendor.sh [--check | --install]" >&2; exit 2 ;;
  esac
done

# The packages as the lock file has them: installed anew whenever the lock
# differs from the copy kept beside them at the last install.
src=third_party/web
if ! cmp -s $src/package-lock.json $src/node_modules/.installed-lock.json; then
  (cd $src && npm ci --no-audit --no-fund --silent --ignore-scripts)
  cp $src/package-lock.json $src/node_modules/.installed-lock.json
fi
[[ -n "$install_only" ]] && exit 0

out=web/vendor
if [[ -n "$check" ]]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi
mkdir -p "$out"

for entry in $src/*.mjs; do
  name=$(basename "$entry" .mjs)
  meta=$(mktemp)
  $src/node_modules/.bin/esbuild "$entry" --bundle --format=esm --minify \
    --target=es2022 --legal-comments=eof --log-level=warning \
    --metafile="$meta" --outfile="$out/$name.js.body"
  # The packages that went into the bundle, with their pinned versions.
  packages=$(node -e '
    const fs = require("fs"), path = require("path");
    const meta = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
    const seen = new Set();
    for (const input of Object.keys(meta.inputs)) {
      const m = input.match(/node_modules\/((?:@[^/]+\/)?[^/]+)\//);
      if (!m || seen.has(m[1])) continue;
      seen.add(m[1]);
    }
    const root = process.argv[2];
    const list = [...seen].sort().map((p) => {
      const pkg = JSON.parse(fs.readFileSync(path.join(root, "node_modules", p, "package.json"), "utf8"));
      return `${p} ${pkg.version} (${pkg.license})`;
    });
    console.log(list.join(", "));
  ' "$meta" "$src")
  rm -f "$meta"
  {
    echo "// Built by scripts/vendor.sh from $src/$name.mjs; do not edit."
    echo "// Holds: $packages."
    cat "$out/$name.js.body"
  } >"$out/$name.js"
  rm -f "$out/$name.js.body"
done

# Classic scripts, for pages opened from files, which cannot load modules:
# each third_party/web/classic/NAME.mjs becomes one script
# web/vendor/classic/NAME.js with everything it imports bundled in.
mkdir -p "$out/classic"
for entry in $src/classic/*.mjs; do
  [[ -e $entry ]] || continue
  name=$(basename "$entry" .mjs)
  $src/node_modules/.bin/esbuild "$entry" --bundle --format=iife --minify \
    --target=es2022 --legal-comments=eof --log-level=error \
    --outfile="$out/classic/$name.js.body"
  {
    echo "// Built by scripts/vendor.sh from $src/classic/$name.mjs; do not edit."
    cat "$out/classic/$name.js.body"
  } >"$out/classic/$name.js"
  rm -f "$out/classic/$name.js.body"
done

# Style sheets: each third_party/web/NAME.css becomes web/vendor/NAME.css,
# with the fonts it names copied beside it into web/vendor/NAME-fonts/.
# Only the WOFF2 fonts are kept: every browser the client runs in reads
# them, so the older formats listed after them are never fetched.
for entry in $src/*.css; do
  [[ -e $entry ]] || continue
  name=$(basename "$entry" .css)
  tmp=$(mktemp -d)
  $src/node_modules/.bin/esbuild "$entry" --bundle --minify \
    --loader:.woff2=file --loader:.woff=empty --loader:.ttf=empty \
    --asset-names="$name-fonts/[name]" --log-level=warning --outdir="$tmp"
  rm -rf "${out:?}/$name-fonts"
  if [[ -d $tmp/$name-fonts ]]; then mv "$tmp/$name-fonts" "$out/"; fi
  {
    echo "/* Built by scripts/vendor.sh from $src/$name.css; do not edit. */"
    sed -E 's/,url\(\) format\("(woff|truetype)"\)//g' "$tmp/$name.css"
  } >"$out/$name.css"
  rm -rf "$tmp"
done

if [[ -n "$check" ]]; then
  if ! diff -r "$out" web/vendor >/dev/null; then
    echo "web/vendor/ differs from what third_party/web/ builds; run scripts/vendor.sh" >&2
    diff -rq "$out" web/vendor >&2 || true
    exit 1
  fi
  echo "web/vendor/ matches third_party/web/package-lock.json"
fi
