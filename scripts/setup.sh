#!/usr/bin/env bash
# Installs, by package name, everything a fresh machine lacks to build, run and
# test the backend. Idempotent, and quick when everything is present.
#   scripts/setup.sh          build and run needs (Debian packages, FerretDB, the Python virtualenv)
#   scripts/setup.sh --tests  also the browser test's needs (Chromium, playwright-core)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

want_tests=0
[ "${1:-}" = "--tests" ] && want_tests=1

debs=(g++ cmake ninja-build ccache pkg-config git
      libboost1.81-dev libboost-program-options1.81-dev libmongoc-dev libbson-dev libyaml-cpp-dev libsodium-dev libfmt-dev libgtest-dev
      libnats-dev nats-server openssl
      golang-go python3 python3-venv)
[ $want_tests = 1 ] && debs+=(chromium nodejs npm clang-14 libclang-rt-14-dev llvm-14)

missing=()
for p in "${debs[@]}"; do
  # A tool may come from elsewhere than Debian (go, python3, node on this kind of machine).
  case $p in
    golang-go) command -v go >/dev/null && continue ;;
    python3) command -v python3 >/dev/null && continue ;;
    python3-venv) python3 -c 'import venv, ensurepip' 2>/dev/null && continue ;;
    nodejs) command -v node >/dev/null && continue ;;
    npm) command -v npm >/dev/null && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=; [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/ferretdb.sh install

# The virtualenv serves the black-box tests and the demo player's seeding.
stamp="$RELAY_VENV/.requirements"
if [ ! -x "$RELAY_VENV/bin/python" ] || ! cmp -s tests/requirements.txt "$stamp"; then
  echo "setup: python requirements"
  python3 -m venv "$RELAY_VENV"
  "$RELAY_VENV/bin/pip" install -q --disable-pip-version-check -r tests/requirements.txt
  cp tests/requirements.txt "$stamp"
fi

if [ $want_tests = 1 ]; then
  if [ -f tests/browser/package.json ] && [ ! -d tests/browser/node_modules ]; then
    echo "setup: browser test packages"
    (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
