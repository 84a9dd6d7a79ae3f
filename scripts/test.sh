#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test:
#   unit tests (normal build, then AddressSanitizer + UndefinedBehaviorSanitizer),
#   the black-box suite against the built binary, the browser end-to-end test,
#   and the black-box suite once more against a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
scripts/setup.sh --tests

step() { printf '\n==== %s\n' "$*"; }
pytest_blackbox() {
  "$RELAY_VENV/bin/python" -m pytest -q -p no:cacheprovider tests/blackbox "$@"
}

step "build"
scripts/build.sh build
step "unit tests"
ctest --test-dir build --output-on-failure -j "$(nproc)"

step "build with AddressSanitizer and UndefinedBehaviorSanitizer"
scripts/build.sh build-asan address,undefined
step "unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$(nproc)"

step "black-box tests"
RELAY_BACKEND_BIN="$PWD/build/backend/main/backend" pytest_blackbox

if [ -f tests/browser/package.json ]; then
  step "browser end-to-end test"
  RELAY_BACKEND_BIN="$PWD/build/backend/main/backend" node --test tests/browser/
fi

step "build with ThreadSanitizer"
scripts/build.sh build-tsan thread backend
step "black-box tests under ThreadSanitizer"
RELAY_TSAN=1 TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1" \
  RELAY_BACKEND_BIN="$PWD/build-tsan/backend/main/backend" pytest_blackbox
