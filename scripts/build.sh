#!/usr/bin/env bash
# Builds the backend and its tests.
#   scripts/build.sh DIR [--sanitize=LIST] [TARGET...]   e.g. scripts/build.sh build-tsan --sanitize=thread backend
# Without SANITIZE: an optimised build (Release). With it (address,undefined | thread): -O1 with
# line tables, enough for readable sanitizer reports at a fraction of a full debug build's time.
# RELAY_BENCH=OFF leaves out the benchmark's programs.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
sanitize=
case ${1:-} in
  --sanitize=*) sanitize=${1#--sanitize=}; shift ;;
esac
if [ -n "$sanitize" ]; then
  type=(-DCMAKE_BUILD_TYPE=Sanitize "-DCMAKE_CXX_FLAGS_SANITIZE=-O1 -g1")
else
  type=(-DCMAKE_BUILD_TYPE=Release)
fi
cmake -S . -B "$dir" -G Ninja "${type[@]}" -DSANITIZE="$sanitize" -DRELAY_BENCH="${RELAY_BENCH:-ON}" >/dev/null
ninja -C "$dir" "$@"
