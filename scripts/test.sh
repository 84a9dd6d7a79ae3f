#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every suite, each one even when an earlier one
# failed:
#   unit tests, black-box tests, browser end-to-end test and script tests (optimised build);
#   the fault soak of a cluster, 2 minutes (scripts/soak.sh; its record stays in build/soak-ci);
#   compiler warnings (none may appear in the build's output);
#   unit tests under AddressSanitizer + UndefinedBehaviorSanitizer;
#   black-box tests under ThreadSanitizer (less the tests that only wait out long timers or
#   floods, and the table of routes across nodes, whose paths the other cluster tests run too);
#   fuzzing, through scripts/fuzz.sh when that script exists.
# The two sanitizer builds run in the background, at low priority, while the first suites run:
# those mostly wait on sockets, and the builds are most of the time.
#
# It ends with one line per suite (passed or failed, its count of tests, its time) and a last
# line "N passed, N failed" that adds up the suites' tests; a suite that failed without naming
# a failed test (it could not build, or crashed) counts there as one failed test. The exit
# status is 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
if ! scripts/setup.sh --tests; then
  echo "test: installing what the tests need failed" >&2
  exit 1
fi
export RELAY_BENCH=OFF MONGOC_DISABLE_SHM=1

logs=$(mktemp -d /tmp/relay-test.XXXXXX)
summary=()
total_passed=0 total_failed=0 anything_failed=0

step() { printf '\n==== %s\n' "$*"; }

# ---- counting a suite's tests from its output: each prints "PASSED FAILED", or nothing
count_ctest() {
  sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' "$1" |
    tail -1 | awk '{ print $2 - $1, $1 }'
}
count_pytest() {
  grep -E '[0-9]+ (passed|failed|errors?)\b.* in [0-9.]+s' "$1" | tail -1 | tr -d ',=' |
    awk '{ for (i = 1; i < NF; i++) { if ($(i+1) == "passed") p = $i; if ($(i+1) ~ /^(failed|errors?)$/) f += $i }
           print p + 0, f + 0 }'
}
count_node() {
  awk '/^(# |ℹ )pass [0-9]+$/ { p = $3; seen = 1 } /^(# |ℹ )fail [0-9]+$/ { f = $3 }
       END { if (seen) print p, f + 0 }' "$1"
}
# A suite that is one test whatever it runs (the soak: one verdict on one record).
count_none() { :; }
# A closing line "N passed, N failed" (perhaps after "word: "), as any runner may print.
count_plain() {
  grep -E '^([A-Za-z]+: )?[0-9]+ passed, [0-9]+ failed' "$1" | tail -1 |
    sed -E 's/^([A-Za-z]+: )?([0-9]+) passed, ([0-9]+) failed.*/\2 \3/'
}

# ---- the summary
tests() { if [ "$1" = 1 ]; then echo "1 test"; else echo "$1 tests"; fi; }

# record NAME STATUS "PASSED FAILED" SECONDS [NOTE]; a suite that names no count of its own
# counts as one test.
record() {
  local name=$1 status=$2 counts=$3 seconds=$4 note=${5:-} passed failed outcome
  read -r passed failed <<<"${counts:-}"
  passed=${passed:-0} failed=${failed:-0}
  if [ "$status" = 0 ] && [ -z "$counts" ]; then
    outcome="passed  (it names no count of tests)"
    passed=1
  elif [ "$status" = 0 ] && [ "$failed" = 0 ]; then
    outcome="passed  $(tests "$passed")"
  else
    anything_failed=1
    if [ "$failed" = 0 ]; then
      outcome="FAILED  ${note:-exit status $status${counts:+, $passed tests passed}}"
      failed=1
    else
      outcome="FAILED  $failed of $(tests $((passed + failed))) failed"
    fi
  fi
  total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
  summary+=("$(printf '  %-46s %-40s %5s s' "$name" "$outcome" "$seconds")")
}
skip() {
  summary+=("$(printf '  %-46s skipped (%s)' "$1" "$2")")
}

# run_suite NAME COUNTER COMMAND...: runs one suite with its output shown, and records it.
run_suite() {
  local name=$1 counter=$2; shift 2
  local log="$logs/suite-${#summary[@]}.log" start=$SECONDS status
  step "$name"
  "$@" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  record "$name" "$status" "$($counter "$log")" $((SECONDS - start))
}
# not_run NAME REASON: a suite that cannot run counts as failed.
not_run() {
  step "$1"
  echo "not run: $2"
  record "$1" 1 "" 0 "not run: $2"
}

pytest_suite() {
  "$RELAY_VENV/bin/python" -m pytest -q -p no:cacheprovider "$@"
}

# ---- builds
step "build"
build_start=$SECONDS
scripts/build.sh build 2>&1 | tee "$logs/build.log"
build_ok=$(( PIPESTATUS[0] == 0 ))
build_seconds=$((SECONDS - build_start))

# Each sanitizer build in turn, in a session of its own so that an interrupted run can stop it
# whole; each leaves its exit status beside its log.
setsid nice -n 19 bash -c '
  scripts/build.sh build-asan --sanitize=address,undefined >"$1/asan.log" 2>&1; echo $? >"$1/asan.status"
  scripts/build.sh build-tsan --sanitize=thread backend >"$1/tsan.log" 2>&1; echo $? >"$1/tsan.status"
' sanitizer-builds "$logs" &
sanitizer_builds=$!
cleanup() {
  kill -- "-$sanitizer_builds" 2>/dev/null || true
  rm -rf "$logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- suites on the optimised build
backend_bin=$PWD/build/backend/main/backend
if [ "$build_ok" = 1 ]; then
  run_suite "unit tests" count_ctest ctest --test-dir build --output-on-failure -j "$(nproc)"
  RELAY_BACKEND_BIN=$backend_bin run_suite "black-box tests" count_pytest pytest_suite tests/blackbox
  RELAY_BACKEND_BIN=$backend_bin run_suite "browser end-to-end test" count_node node --test tests/browser/
  RELAY_BACKEND_BIN=$backend_bin run_suite "script tests" count_pytest pytest_suite tests/scripts
  rm -rf build/soak-ci
  RELAY_BACKEND_BIN=$backend_bin run_suite "fault soak (cluster, 2 minutes)" count_none \
    scripts/soak.sh --cluster --minutes 2 --seed 1 --out build/soak-ci
else
  for suite in "unit tests" "black-box tests" "browser end-to-end test" "script tests" "fault soak (cluster, 2 minutes)"; do
    not_run "$suite" "the build failed"
  done
fi

# ---- sanitizer suites
step "sanitizer builds"
wait "$sanitizer_builds"
sanitizer_build_ok() {
  [ "$(cat "$logs/$1.status" 2>/dev/null)" = 0 ] && return 0
  echo "the $1 build failed; its output ends:"
  tail -60 "$logs/$1.log"
  return 1
}

# The builds' output, the optimised build's as shown above and the sanitizer builds' from their
# logs, must hold no compiler warning (a fresh build compiles everything, so CI sees them all).
step "compiler warnings"
warnings=$(cat "$logs/build.log" "$logs/asan.log" "$logs/tsan.log" 2>/dev/null | grep 'warning:' | sort -u)
if [ -z "$warnings" ]; then
  echo "none"
  record "compiler warnings" 0 "1 0" "$build_seconds"
else
  echo "$warnings"
  record "compiler warnings" 1 "" "$build_seconds" "$(wc -l <<<"$warnings") distinct warnings, listed above"
fi

if sanitizer_build_ok asan; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite "unit tests under ASan+UBSan" count_ctest ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
else
  not_run "unit tests under ASan+UBSan" "the sanitizer build failed"
fi

# Three tests only wait out the store's 30 s server selection and the 30 s ping, or connect
# thousands of pages; two flood one page with hundreds of thousands of frames against the 10 s of
# a waiting command. They ran above; under ThreadSanitizer the first would add waiting, not
# interleavings, and the floods outlast the 10 s they are measured against.
if sanitizer_build_ok tsan; then
  RELAY_TSAN=1 TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 suppressions=$PWD/tests/blackbox/tsan.supp" RELAY_BACKEND_BIN=$PWD/build-tsan/backend/main/backend \
    run_suite "black-box tests under TSan" count_pytest pytest_suite tests/blackbox \
    -k "not periodic_ping and not unreachable_store and not among_many_players and not flood_of and not route_across_nodes"
else
  not_run "black-box tests under TSan" "the sanitizer build failed"
fi

# ---- fuzzing
if [ -f scripts/fuzz.sh ]; then
  run_suite "fuzzing" count_plain bash scripts/fuzz.sh
else
  skip "fuzzing" "scripts/fuzz.sh is absent"
fi

# ---- summary
step "summary"
printf '%s\n' "${summary[@]}"
echo "$total_passed passed, $total_failed failed"
exit "$anything_failed"
