#!/usr/bin/env bash
# FerretDB, the MongoDB-compatible server used by the tests and the local run.
#   ferretdb.sh install                         build the pinned version with go install (once)
#   ferretdb.sh start DIR PORT DB USER PASSWORD  start it on 127.0.0.1:PORT with its SQLite data in DIR
#   ferretdb.sh stop DIR                        stop the one started with DIR
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

install() {
  [ -x "$FERRETDB_BIN" ] && return 0
  echo "setup: building FerretDB $FERRETDB_VERSION"
  local src work
  # The module as published lacks build/version/version.txt, without which the
  # binary refuses to start; build a copy of it with that one file added.
  src=$(cd /tmp && go mod download -json "github.com/FerretDB/FerretDB@$FERRETDB_VERSION" |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["Dir"])')
  work=$(mktemp -d)
  cp -r "$src/." "$work/"
  chmod -R u+w "$work"
  echo "$FERRETDB_VERSION" >"$work/build/version/version.txt"
  mkdir -p "$(dirname "$FERRETDB_BIN")"
  (cd "$work" && GOBIN="$(dirname "$FERRETDB_BIN")" GOFLAGS=-mod=mod go install ./cmd/ferretdb)
  rm -rf "$work"
}

start() {
  local dir=$1 port=$2 db=$3 user=$4 password=$5
  install
  mkdir -p "$dir/data"
  "$FERRETDB_BIN" --handler=sqlite --sqlite-url="file:$dir/data/" \
    --listen-addr="127.0.0.1:$port" --telemetry=disable --debug-addr=- --state-dir="$dir" \
    --test-enable-new-auth --setup-database="$db" --setup-username="$user" --setup-password="$password" \
    --log-level=warn >"$dir/ferretdb.log" 2>&1 &
  echo $! >"$dir/ferretdb.pid"
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    kill -0 "$(cat "$dir/ferretdb.pid")" 2>/dev/null || { cat "$dir/ferretdb.log" >&2; return 1; }
    sleep 0.1
  done
  echo "ferretdb did not start listening on $port" >&2
  return 1
}

stop() {
  local dir=$1
  [ -f "$dir/ferretdb.pid" ] || return 0
  kill "$(cat "$dir/ferretdb.pid")" 2>/dev/null || true
  rm -f "$dir/ferretdb.pid"
}

cmd=${1:-}; shift || true
case $cmd in
  install) install ;;
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) echo "usage: $0 install | start DIR PORT DB USER PASSWORD | stop DIR" >&2; exit 2 ;;
esac
