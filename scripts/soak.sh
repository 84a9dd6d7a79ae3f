#!/usr/bin/env bash
# The fault soak: a cluster on 127.0.0.1 under numbered load, pages moving between nodes and a
# schedule of faults, then a checker that holds the record to the README's failure table.
#   scripts/soak.sh --cluster [--nodes N] [--minutes M] [--seed S] [--out DIR]
#                   [--pages P] [--rate FRAMES_PER_S] [--set cluster_key=seconds ...] [--plain]
# Defaults: 3 nodes, 10 minutes, a random seed (printed), 400 pages, 2,000 frames/s, the README's
# cluster timings; DIR a new directory under /tmp; links over TLS with the relay's user, as
# deployed (--plain: plain text to an engine without TLS or accounts). It builds the Release
# backend unless RELAY_BACKEND_BIN names a binary. DIR keeps history.jsonl (everything that
# happened), each node's log (nodes/node<i>/stderr.txt), the run's throwaway CA, certificates
# and passwords (engine-tls/) and the checker's table (verdict.txt). Exit status: the
# checker's (0 every promise held, 1 one was broken), 2 when the run itself could not be made,
# 130 when interrupted. Every process it starts is stopped by its PID, also on Ctrl-C.
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh

usage() { sed -n '2,14s/^# \{0,1\}//p' "$0"; }

cluster=0 out= args=()
while [ $# -gt 0 ]; do
  case $1 in
    --cluster) cluster=1 ;;
    --out) out=${2:?--out needs a directory}; shift ;;
    --plain) args+=("$1") ;;
    --nodes|--minutes|--seed|--pages|--rate|--set) args+=("$1" "${2:?$1 needs a value}"); shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "soak: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
if [ "$cluster" != 1 ]; then
  echo "soak: say --cluster (the soak of several nodes is the only one)" >&2
  exit 2
fi

scripts/setup.sh || { echo "soak: installing what it needs failed" >&2; exit 2; }
if [ -z "${RELAY_BACKEND_BIN:-}" ]; then
  scripts/build.sh build backend || { echo "soak: the build failed" >&2; exit 2; }
  export RELAY_BACKEND_BIN=$PWD/build/backend/main/backend
fi
export MONGOC_DISABLE_SHM=1
out=${out:-$(mktemp -d /tmp/relay-soak.XXXXXX)}
mkdir -p "$out"
echo "soak: recording in $out"

# What the driver started and could not stop (it was killed itself): each PID it wrote down,
# while that process is still the one named beside it.
stop_leftovers() {
  local pid name
  [ -f "$out/pids" ] || return 0
  while read -r pid name; do
    if tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" | grep -q -- "$name"; then
      echo "soak: stopping $name (pid $pid), left running"
      kill -CONT "$pid" 2>/dev/null
      kill -KILL "$pid" 2>/dev/null
    fi
  done <"$out/pids"
  [ -d "$out/ferretdb" ] && scripts/ferretdb.sh stop "$out/ferretdb"
}

"$RELAY_VENV/bin/python" scripts/soak/driver.py --out "$out" "${args[@]}" &
driver=$!
interrupted() {
  trap - INT TERM
  echo "soak: interrupted: stopping the run" >&2
  kill -TERM "$driver" 2>/dev/null
  wait "$driver"
  stop_leftovers
  exit 130
}
trap interrupted INT TERM
wait "$driver"
status=$?
trap - INT TERM
stop_leftovers
if [ ! -s "$out/history.jsonl" ]; then
  echo "soak: the run recorded nothing (status $status)" >&2
  exit 2
fi
[ "$status" = 0 ] || echo "soak: the run itself failed (status $status); what it recorded is checked below" >&2
"$RELAY_VENV/bin/python" scripts/soak/checker.py "$out/history.jsonl" | tee "$out/verdict.txt"
verdict=${PIPESTATUS[0]}
echo "soak: the record, the nodes' logs and this table are in $out"
if [ "$status" != 0 ]; then
  exit 2
fi
exit "$verdict"
