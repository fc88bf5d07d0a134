#!/usr/bin/env bash
# Whole-program figures of the JSON API over HTTP, each beside its reference
# measured in the same run:
#   /api/render of real Markdown  vs  a whole md4c process (bench/md4c_cli)
#   the worst of the 1 MiB adversarial inputs over HTTP
#   /api/note POST of an 8 MiB note  vs  write, fsync, rename, fsync folder
#   /api/note GET of that note  vs  cat
#   /api/notes at 100,000 notes (a folder written by make_vault), repeated
#   /api/graph on that folder: a neighbourhood and the whole folder, after a
#     change and with the graph built (a note "zz graph bench" is saved
#     and deleted)
# Usage: bench/http_bench.sh BUILD_DIR [MARKDOWN_FILE]
# BUILD_DIR needs -DQUIRELLE_BENCH=ON (make_vault, md4c_cli). The Markdown
# defaults to Debian's Node.js API documents (package nodejs-doc, installed
# by scripts/setup.sh --bench where it fits beside the installed Node.js),
# concatenated. QUIRELLE_BIN measures another program binary; QX_RUNS sets
# the runs per figure; QX_LIST_NOTES the size of the listed folder (0 skips);
# QX_PARTS which of render, adversarial, note to run (all by default).
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [MARKDOWN_FILE]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
bin=${QUIRELLE_BIN:-$build/quirelle}
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

docs=${2:-}
if [[ -z $docs ]]; then
  docs=$work/docs.md
  if compgen -G "/usr/share/doc/nodejs/api/*.md.gz" >/dev/null; then
    zcat /usr/share/doc/nodejs/api/*.md.gz >"$docs"
  else
    echo "no Markdown given and nodejs-doc is not installed" >&2
    exit 2
  fi
fi

# Starts the program on folder $1 and sets port and key from the address it
# prints.
start() {
  : >"$work/out"
  XDG_STATE_HOME="$work/state" "$bin" -dir "$1" -port 0 -no-browser >"$work/out" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    if grep -q "Open in the browser:" "$work/out"; then break; fi
    kill -0 "$pid" 2>/dev/null || { cat "$work/out" >&2; exit 1; }
    sleep 0.1
  done
  local url
  url=$(sed -n 's/^Open in the browser: //p' "$work/out")
  port=$(sed -E 's|^http://[^/]*:([0-9]+)/.*|\1|' <<<"$url")
  key=${url##*token=}
}
stop() {
  kill "$pid" && wait "$pid" || true
  pid=""
}

mkdir -p "$work/notes"
start "$work/notes"
python3 "$here/http_bench.py" "$port" "$key" "$pid" "$work/notes" "$docs" "$build/bench/md4c_cli"
stop

n=${QX_LIST_NOTES:-100000}
if [[ $n -gt 0 ]]; then
  vault=${QUIRELLE_BENCH_VAULTS:-${TMPDIR:-/tmp}/quirelle-bench-vaults}/notes-$n
  if [[ ! -f $vault/.bench-count ]]; then
    rm -rf "$vault"
    "$build/bench/make_vault" "$vault" "$n" >/dev/null
    echo "$n" >"$vault/.bench-count"
  fi
  start "$vault"
  python3 "$here/http_bench.py" list "$port" "$key" "$pid"
  python3 "$here/http_bench.py" graph "$port" "$key" "$pid"
  stop
fi
