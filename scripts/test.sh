#!/usr/bin/env bash
# Installs what is missing, then runs every check in stages, each in its own
# build folder under build/:
#   test  the C++ unit tests, the fuzz corpus replays, the formatting check
#         and the browser tests in headless Chromium (g++, warnings as errors)
#   asan  the C++ unit tests under AddressSanitizer and UndefinedBehavior-
#         Sanitizer (clang 16)
#   tsan  the C++ unit tests under ThreadSanitizer (g++)
#   fuzz  each fuzz target with libFuzzer for QUIRELLE_FUZZ_SECONDS (60)
#         seconds, starting from its corpus in fuzz/corpus/<name>
# Any failing test and any sanitizer or fuzzer finding fails the run. A
# summary with the time of each stage comes last.
#
# Usage: scripts/test.sh [--quick]
#   --quick  only the first stage, for everyday work
# Environment: QUIRELLE_TEST_BUILD (build folder of the first stage,
# default build/test), QUIRELLE_FUZZ_SECONDS.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=""
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: scripts/test.sh [--quick]" >&2; exit 2 ;;
  esac
done

jobs=$(nproc)
fuzz_seconds=${QUIRELLE_FUZZ_SECONDS:-60}
test_build=${QUIRELLE_TEST_BUILD:-build/test}

# Every build goes through ccache when there is one. Paths are hashed
# relative to the checkout, so a second clone reuses the first one's objects.
if command -v ccache >/dev/null 2>&1; then
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi

summary=()
failed=0
stage_start=0
stage_name=""

begin() {
  stage_name=$1
  stage_start=$SECONDS
  printf '\n==== %s: %s ====\n' "$1" "$2"
}

# end STATUS: records the stage's outcome and duration.
end() {
  local took=$((SECONDS - stage_start)) result=passed
  if (($1 != 0)); then
    result="FAILED"
    failed=1
  fi
  summary+=("$(printf '%-6s %-7s %3dm%02ds' "$stage_name" "$result" $((took / 60)) $((took % 60)))")
  printf '==== %s %s in %dm%02ds ====\n' "$stage_name" "$result" $((took / 60)) $((took % 60))
}

# build DIR CMAKE-ARGS...: configures (once) and builds DIR.
build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null && cmake --build "$dir" -j"$jobs"
}

# ctest_in DIR ARGS...: runs the tests of DIR; failures show their output.
# Adds its counts to the totals printed at the end.
passed_total=0
failed_total=0
ctest_in() {
  local dir=$1 rc=0 log
  shift
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "$@") 2>&1 | tee "$log" || rc=$?
  local line total failures
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  if [[ -n "$line" ]]; then
    failures=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed_total=$((passed_total + total - failures))
    failed_total=$((failed_total + failures))
  fi
  rm -f "$log"
  return "$rc"
}

begin setup "install what is missing"
if [[ -n "$quick" ]]; then scripts/setup.sh; else scripts/setup.sh --fuzz; fi
end 0

begin test "build with g++ and run all tests"
status=0
{ build "$test_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUIRELLE_WERROR=ON &&
  ctest_in "$test_build"; } || status=$?
end $status

if [[ -z "$quick" ]]; then
  # Sanitizer reports end the program with an error, so the test fails.
  lsan_supp=$PWD/tests/lsan.supp
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp

  # The ASan build and the fuzz build compile the same objects with the
  # same options (clang 16, ASan, UBSan, coverage for libFuzzer), so the
  # second build takes them from ccache.
  # -O1 with line tables only: fast enough to run and to build, and every
  # report still names file and line.
  sanitized=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug
             "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only"
             -DQUIRELLE_SANITIZE=ON -DQUIRELLE_FUZZ=ON -DQUIRELLE_E2E=OFF)

  begin asan "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
  status=0
  { build build/asan "${sanitized[@]}" -DBUILD_TESTING=ON &&
    ctest_in build/asan; } || status=$?
  end $status

  begin tsan "C++ tests under ThreadSanitizer"
  status=0
  { build build/tsan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
      -DQUIRELLE_TSAN=ON -DQUIRELLE_E2E=OFF &&
    ctest_in build/tsan; } || status=$?
  end $status

  begin fuzz "each fuzz target for ${fuzz_seconds}s with libFuzzer"
  status=0
  build build/fuzz "${sanitized[@]}" -DBUILD_TESTING=OFF || status=$?
  if ((status == 0)); then
    # New inputs go to a working copy of each corpus, findings to
    # build/fuzz/findings; the checked-in corpus is only read. Targets run
    # side by side, one per core.
    rm -rf build/fuzz/findings build/fuzz/logs
    mkdir -p build/fuzz/findings build/fuzz/logs
    targets=()
    for src in fuzz/*_fuzz.cc; do
      name=$(basename "$src" _fuzz.cc)
      targets+=("$name")
    done
    run_target() {
      local name=$1 work=build/fuzz/corpus/$1 rc=0
      mkdir -p "$work"
      LSAN_OPTIONS=suppressions=$lsan_supp \
        "build/fuzz/fuzz/${name}_fuzz" "$work" "fuzz/corpus/$name" \
        -max_total_time="$fuzz_seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/findings/$name-" \
        >"build/fuzz/logs/$name.log" 2>&1 || rc=$?
      echo "$rc" >"build/fuzz/logs/$name.status"
    }
    running=0
    for name in "${targets[@]}"; do
      if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
      fi
      run_target "$name" &
      running=$((running + 1))
    done
    wait
    for name in "${targets[@]}"; do
      if [[ $(cat "build/fuzz/logs/$name.status") == 0 ]]; then
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' \
          "build/fuzz/logs/$name.log" | grep -o '[0-9]*$' || echo "?")
        cov=$(grep -o 'cov: [0-9]*' "build/fuzz/logs/$name.log" | tail -1 || true)
        echo "fuzz $name: no finding in ${fuzz_seconds}s ($runs inputs, $cov)"
      else
        status=1
        echo "fuzz $name: FINDING (log build/fuzz/logs/$name.log):"
        tail -n 60 "build/fuzz/logs/$name.log"
      fi
    done
    if compgen -G 'build/fuzz/findings/*' >/dev/null; then
      echo "inputs that fail: build/fuzz/findings/"
      ls build/fuzz/findings
    fi
  fi
  end $status
fi

printf '\n==== summary ====\n'
printf '%s\n' "${summary[@]}"
# Every ctest stage's tests together; a stage that failed before testing
# (a build error) shows in the table above and in the exit code.
printf 'tests: %d passed, %d failed\n' "$passed_total" "$failed_total"
exit $failed
