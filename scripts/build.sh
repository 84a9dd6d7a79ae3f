#!/usr/bin/env bash
# Builds the backend and its tests.
#   scripts/build.sh [DIR [SANITIZE [TARGET...]]]   e.g. scripts/build.sh build-tsan thread backend
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
sanitize=${2:-}
shift $(( $# > 2 ? 2 : $# )) || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" >/dev/null
ninja -C "$dir" "$@"
