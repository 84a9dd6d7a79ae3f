#!/usr/bin/env bash
# FerretDB, the MongoDB-compatible server used by the tests and the local run.
#   ferretdb.sh install                         build the pinned version with go install (once)
#   ferretdb.sh start DIR PORT DB USER          start it on 127.0.0.1:PORT with its SQLite data in DIR; the
#                                               user's password comes from FERRETDB_SETUP_PASSWORD, as a
#                                               command line would show it to every user (a fifth argument
#                                               is still taken, for callers that have no secret to keep)
#   ferretdb.sh stop DIR                        stop the one started with DIR, and wait until it has ended
# DB, USER and the password set up the database and its user the first time DIR is used;
# later starts keep the user as it was made.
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

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

start() {
  local dir=$1 port=$2 db=$3 user=$4 password=${5:-${FERRETDB_SETUP_PASSWORD:-}}
  install
  # Something else answering there would pass for this server in the wait below.
  if port_open "$port"; then
    echo "ferretdb: port $port on 127.0.0.1 is already in use" >&2
    return 1
  fi
  mkdir -p "$dir/data"
  FERRETDB_SETUP_PASSWORD=$password "$FERRETDB_BIN" --handler=sqlite --sqlite-url="file:$dir/data/" \
    --listen-addr="127.0.0.1:$port" --telemetry=disable --debug-addr=- --state-dir="$dir" \
    --test-enable-new-auth --setup-database="$db" --setup-username="$user" \
    --log-level=warn >"$dir/ferretdb.log" 2>&1 &
  echo $! >"$dir/ferretdb.pid"
  for _ in $(seq 1 100); do
    if port_open "$port"; then return 0; fi
    kill -0 "$(cat "$dir/ferretdb.pid")" 2>/dev/null || { cat "$dir/ferretdb.log" >&2; return 1; }
    sleep 0.1
  done
  echo "ferretdb did not start listening on $port" >&2
  return 1
}

# The process named by DIR's pid file while it is still a FerretDB: not a later process given
# the same number, and not an ended one that its parent has yet to reap (its cmdline is empty).
running_pid() {
  local pid
  pid=$(cat "$1/ferretdb.pid" 2>/dev/null) || return 1
  [ -n "$pid" ] && tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q ferretdb && echo "$pid"
}

stop() {
  local dir=$1 pid
  if pid=$(running_pid "$dir"); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do running_pid "$dir" >/dev/null || break; sleep 0.1; done
    if running_pid "$dir" >/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/ferretdb.pid"
}

cmd=${1:-}; shift || true
case $cmd in
  install) install ;;
  start) start "$@" ;;
  stop) stop "$@" ;;
  *) echo "usage: $0 install | start DIR PORT DB USER | stop DIR" >&2; exit 2 ;;
esac
