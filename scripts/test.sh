#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test:
#   unit tests (optimised build, then AddressSanitizer + UndefinedBehaviorSanitizer),
#   the black-box suite against the built binary, the browser end-to-end test,
#   and the black-box suite once more against a ThreadSanitizer build (less two long waits).
# The two sanitizer builds run in the background, at low priority, while the first
# suites run: those mostly wait on sockets, and the builds are most of the time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
scripts/setup.sh --tests
export RELAY_BENCH=OFF MONGOC_DISABLE_SHM=1

step() { printf '\n==== %s\n' "$*"; }
pytest_blackbox() {
  "$RELAY_VENV/bin/python" -m pytest -q -p no:cacheprovider tests/blackbox "$@"
}

step "build"
scripts/build.sh build

sanitizer_log=$(mktemp)
nice -n 19 bash -c 'scripts/build.sh build-asan --sanitize=address,undefined && scripts/build.sh build-tsan --sanitize=thread backend' \
  >"$sanitizer_log" 2>&1 &
sanitizer_builds=$!
trap 'kill $sanitizer_builds 2>/dev/null || true; rm -f "$sanitizer_log"' EXIT

step "unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

step "black-box tests"
RELAY_BACKEND_BIN="$PWD/build/backend/main/backend" pytest_blackbox

step "browser end-to-end test"
RELAY_BACKEND_BIN="$PWD/build/backend/main/backend" node --test tests/browser/

step "sanitizer builds"
if ! wait $sanitizer_builds; then
  tail -60 "$sanitizer_log"
  exit 1
fi

step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

# Two tests only wait out the store's 30 s server selection and the 30 s ping; they ran
# above, and under ThreadSanitizer they would add waiting, not interleavings.
step "black-box tests under ThreadSanitizer"
RELAY_TSAN=1 TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" \
  RELAY_BACKEND_BIN="$PWD/build-tsan/backend/main/backend" pytest_blackbox \
  -k "not periodic_ping and not unreachable_store"
