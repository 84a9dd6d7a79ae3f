#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in build-fuzz/ and runs each for a
# bounded time, a few at a time.
#   scripts/fuzz.sh                           every target for 25 s, two at a time (CI)
#   scripts/fuzz.sh --seconds 600 --jobs 6    a long local run
#   scripts/fuzz.sh corsFuzz lineFormatFuzz   only these targets
# Each target starts from its seeds in tests/fuzz/corpus/<target>/ and keeps what it finds in
# build-fuzz/corpus/<target>/, never in the repository. Exits 1 when a target fails, after
# printing the command that reproduces the failure.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=25
jobs=2
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/*Fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

if ! command -v clang++-14 >/dev/null; then
  echo "fuzz: clang++-14 is missing; scripts/setup.sh --tests installs it" >&2
  exit 2
fi

dir=build-fuzz
mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DRELAY_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log"
ninja -C "$dir" "${targets[@]}"

symbolizer=$(command -v llvm-symbolizer-14 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=print_stacktrace=1
mkdir -p "$dir/logs"

# Starts one target in the background; nameOf maps its PID back to the target.
declare -A nameOf=()
start() {
  local name=$1
  local corpus="$dir/corpus/$name" artifacts="$dir/crashes/$name"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp tests/fuzz/corpus/"$name"/* "$corpus"/; fi
  "$dir/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$dir/logs/$name.log" 2>&1 &
  nameOf[$!]=$name
}

failed=0
report() {
  local name=$1 status=$2 log="$dir/logs/$1.log"
  if [ "$status" = 0 ]; then
    echo "fuzz: $name ok, $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || echo 'no summary')"
    return
  fi
  failed=1
  echo "fuzz: $name FAILED (exit status $status), all its output is in $log:"
  grep -E -m 4 'check failed|ERROR:|runtime error|SUMMARY' "$log" | sed 's/^/  /' || true
  local input
  for input in $(grep -o 'Test unit written to [^ ]*' "$log" | awk '{print $5}'); do
    echo "fuzz: reproduce with: $dir/tests/fuzz/$name $input"
  done
}

# Waits for whichever running target ends first.
finishOne() {
  local pid status=0
  wait -n -p pid "${!nameOf[@]}" || status=$?
  report "${nameOf[$pid]}" "$status"
  unset "nameOf[$pid]"
}

stopAll() {
  local pid
  for pid in "${!nameOf[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stopAll; exit 130' INT TERM

echo "fuzz: $seconds s per target, $jobs at a time: ${targets[*]}"
for name in "${targets[@]}"; do
  [ ${#nameOf[@]} -lt "$jobs" ] || finishOne
  start "$name"
done
while [ ${#nameOf[@]} -gt 0 ]; do finishOne; done
exit $failed
