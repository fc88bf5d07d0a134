#!/usr/bin/env bash
# Records a fixed set of answers of one Quirelle binary on a copy of a notes
# folder, so that two builds can be compared byte for byte after a change
# that must not change behaviour:
#   scripts/answers.sh OLD_BINARY FOLDER out-old
#   scripts/answers.sh NEW_BINARY FOLDER out-new
#   diff -r out-old out-new
# The folder is copied first (times kept), so both runs see the same notes.
set -euo pipefail
bin=$1 src=$2 out=$3
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
cp -a "$src" "$work/notes"
mkdir -p "$out"
XDG_STATE_HOME="$work/state" "$bin" -dir "$work/notes" -port 0 -no-browser >"$work/log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q 'auth?token=' "$work/log" && break
  sleep 0.1
done
url=$(grep -o 'http://[a-z0-9.-]*:[0-9]*/auth?token=[0-9a-f]*' "$work/log")
port=$(sed -E 's|^http://[^/]*:([0-9]+)/.*|\1|' <<<"$url")
base=http://127.0.0.1:$port
key=${url##*token=}
get() {  # name path
  curl -s -D "$out/$1.head" -o "$out/$1.body" -H "X-Quirelle-Token: $key" \
    -H "Host: ${base#http://}" "$base$2"
  # Dates and lengths of streamed answers vary between runs.
  sed -i '/^Date:/d' "$out/$1.head"
}
post() {  # name path json
  curl -s -D "$out/$1.head" -o "$out/$1.body" -H "X-Quirelle-Token: $key" \
    -H "Content-Type: application/json" --data-binary "$3" "$base$2"
  sed -i '/^Date:/d' "$out/$1.head"
}
get info /api/info
get notes /api/notes
get tags /api/tags
get search-word "/api/search?q=note"
get search-tag "/api/search?q=%23tag1"
get page /
get missing /api/note?id=nothere.md
first=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["id"])' "$out/notes.body" 2>/dev/null || true)
if [[ -n "$first" ]]; then
  get note "/api/note?id=$(python3 -c 'import urllib.parse,sys; print(urllib.parse.quote(sys.argv[1]))' "$first")"
fi
post render /api/render '{"id":"x.md","body":"# T\n\n[[Note 1]] #tag *a* `b` <i>x</i> https://example.com\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"}'
post badjson /api/render '{"body": 5}'
get export-md "/api/export?format=md"
get export-html "/api/export?format=html"
for z in export-md export-html; do
  sed -i '/^Content-Disposition:/d' "$out/$z.head"
  python3 - "$out/$z.body" >"$out/$z.files" <<'PY'
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in sorted(z.infolist(), key=lambda i: i.filename):
        # Pages made for the export carry the time of the export.
        made = i.filename in ("index.html", "style.css")
        print(hashlib.sha256(z.read(i)).hexdigest(),
              "" if made else i.date_time, i.filename)
PY
  rm "$out/$z.body"
done
# What differs between any two runs: the copy's folder and the time taken.
sed -i 's/"dir":"[^"]*"/"dir":""/' "$out/info.body"
sed -i 's/"ms":[0-9.e+-]*/"ms":0/' "$out"/search-*.body
sed -i '/^Content-Length:/d' "$out"/search-*.head
