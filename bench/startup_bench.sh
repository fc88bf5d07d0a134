#!/usr/bin/env bash
# Whole-program figures of the start-up and of search, each beside ripgrep
# reading the same files in the same run, warm page cache, median of REPS:
#   - start-up: from launch to the printed address, against the floor
#     (bench/read_floor: every note read into a buffer of its own on two
#     threads and kept) and against `rg -c zzzz DIR`;
#   - memory: resident set after start-up against the notes' total bytes;
#   - search: one word over HTTP (curl's own total time), against
#     `rg -i -c WORD DIR`.
# Usage: bench/startup_bench.sh BUILD_DIR [N...]   (N defaults to 10000 100000)
# BUILD_DIR needs -DQUIRELLE_BENCH=ON for make_vault. Environment:
# QUIRELLE_BIN another program binary, QUIRELLE_BENCH_VAULTS where folders go,
# REPS start-ups per folder (default 5), SEARCHES searches (default 15),
# WORD the word searched (default "meeting").
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 BUILD_DIR [N...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
counts=("$@")
[[ ${#counts[@]} -eq 0 ]] && counts=(10000 100000)
vaults=${QUIRELLE_BENCH_VAULTS:-${TMPDIR:-/tmp}/quirelle-bench-vaults}
bin=${QUIRELLE_BIN:-$build/quirelle}
reps=${REPS:-5}
searches=${SEARCHES:-15}
word=${WORD:-meeting}
command -v rg >/dev/null || { echo "ripgrep (rg) is needed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

# Seconds since the epoch with microseconds, without starting a process.
now() { echo "${EPOCHREALTIME/,/.}"; }
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# Wall time of a command in seconds, its output dropped.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1 || true
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

pid=""
# Earlier versions of notes go to a folder of the benchmark's own.
state=$(mktemp -d)
export XDG_STATE_HOME=$state
stop() { [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; pid=""; }
trap 'stop; rm -rf "$state"' EXIT

# Starts the program on $1 and waits for its address line. Sets pid, url and
# started (seconds from launch to the address).
start() {
  local t0 line
  t0=$(now)
  coproc QX { exec "$bin" -dir "$1" -no-browser -port 0; }
  pid=$QX_PID
  url=""
  while read -r line <&"${QX[0]}"; do
    if [[ $line == "Open in the browser: "* ]]; then
      url=${line#Open in the browser: }
      break
    fi
  done
  started=$(echo "$(now) - $t0" | bc -l)
  [[ -n $url ]] || { echo "no address printed" >&2; exit 1; }
}

printf '%-8s %-8s %8s %8s %8s %7s %7s %7s %10s %10s %7s\n' notes MiB \
  start_s floor_s rg_s /floor /rg mem/B search_ms rg_i_ms rg/ours
for n in "${counts[@]}"; do
  dir=$vaults/notes-$n
  if [[ ! -f $dir/.bench-count ]]; then
    rm -rf "$dir"
    "$build/bench/make_vault" "$dir" "$n" >/dev/null
    echo "$n" >"$dir/.bench-count"
  fi
  bytes=$(find "$dir/" -name '*.md' -printf '%s\n' | awk '{s += $1} END {print s}')
  timed rg -c zzzz "$dir" >/dev/null  # warm the page cache

  starts=() floors=() rgs=() rss=()
  for ((i = 0; i < reps; i++)); do
    start "$dir"
    starts+=("$started")
    rss+=("$(awk '/^VmRSS/ {print $2 * 1024}' "/proc/$pid/status")")
    stop
    rgs+=("$(timed rg -c zzzz "$dir")")
    floors+=("$(timed "$build/bench/read_floor" "$dir")")
  done
  start_med=$(printf '%s\n' "${starts[@]}" | median)
  rg_med=$(printf '%s\n' "${rgs[@]}" | median)
  floor_med=$(printf '%s\n' "${floors[@]}" | median)
  rss_med=$(printf '%s\n' "${rss[@]}" | median)

  # One more start-up for the searches; the store needs no rescan between
  # them (each search comes within the rescan interval of the one before).
  start "$dir"
  port=$(sed -E 's|^http://[^/]*:([0-9]+)/.*|\1|' <<<"$url")
  token=${url##*token=}
  ours=() theirs=()
  for ((i = 0; i < searches; i++)); do
    ours+=("$(curl -s -o /dev/null -w '%{time_total}' \
      -H "X-Quirelle-Token: $token" \
      "http://127.0.0.1:$port/api/search?q=$word")")
  done
  stop
  for ((i = 0; i < searches; i++)); do
    theirs+=("$(timed rg -i -c "$word" "$dir")")
  done
  ours_med=$(printf '%s\n' "${ours[@]}" | median)
  theirs_med=$(printf '%s\n' "${theirs[@]}" | median)

  printf '%-8s %-8.1f %8.3f %8.3f %8.3f %7.2f %7.2f %7.2f %10.2f %10.2f %7.2f\n' \
    "$n" "$(echo "$bytes / 1048576" | bc -l)" "$start_med" "$floor_med" \
    "$rg_med" "$(echo "$start_med / $floor_med" | bc -l)" \
    "$(echo "$start_med / $rg_med" | bc -l)" \
    "$(echo "$rss_med / $bytes" | bc -l)" \
    "$(echo "$ours_med * 1000" | bc -l)" "$(echo "$theirs_med * 1000" | bc -l)" \
    "$(echo "$theirs_med / $ours_med" | bc -l)"
done
