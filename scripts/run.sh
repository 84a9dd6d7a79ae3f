#!/usr/bin/env bash
# Builds and runs the backend against a local FerretDB, for a first look or for development.
#
#   scripts/run.sh               installs what is missing, builds, starts FerretDB with its data
#                                under .local/, writes config.yaml and orv_settings.yaml when they
#                                do not exist, gives the demo player a fresh voice code, and runs the
#                                backend in the foreground (Ctrl-C stops it and FerretDB); exits with
#                                the backend's exit status
#   scripts/run.sh voice-code    while it runs, from another terminal: a fresh one-time voice code
#   scripts/run.sh game-server [--name lobby-1]
#                                while it runs: the demo game server (scripts/game_server.py)
#   scripts/run.sh cluster [N]   as the first form, but N backends (3 by default) joined through
#                                a local nats-server, over TLS with a user and password (its data,
#                                a throwaway CA and the credentials under .local/nats/), each in
#                                its own directory .local/nodes/<i>/ with a config.yaml made from
#                                config.yaml: node1 keeps its listeners, the others get free
#                                ports; prints each node's addresses, prefixes each node's log
#                                lines with its name (also in .local/nodes/<i>/backend.log), and
#                                runs until Ctrl-C, which stops them all
#
# RELAY_BACKEND_BIN=PATH runs that binary instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
python=$RELAY_VENV/bin/python
state=.local/ferretdb

usage() {
  sed -n '2,21s/^# \{0,1\}//p' "$0" >&2
}

need_venv() {
  [ -x "$python" ] && return 0
  echo "run.sh: the virtualenv $RELAY_VENV is missing: start scripts/run.sh once first" >&2
  exit 1
}

nodes=0
case ${1:-} in
  cluster)
    nodes=${2:-3}
    if ! [[ $nodes =~ ^[1-9][0-9]*$ ]] || [ $# -gt 2 ]; then usage; exit 2; fi ;;
  voice-code)
    need_venv
    [ -f config.yaml ] || { echo "run.sh: there is no config.yaml yet: start scripts/run.sh first" >&2; exit 1; }
    exec "$python" scripts/demo_player.py --voice-code config.yaml ;;
  game-server)
    shift
    need_venv
    exec "$python" scripts/game_server.py "$@" ;;
  "") ;;
  *) usage; exit 2 ;;
esac

# The status line of GET PATH on 127.0.0.1:PORT ("200", "503"), or nothing when it does not answer.
http_status() {
  (
    exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 0
    printf 'GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' "$2" >&3
    read -r -t 2 _ status _ <&3 && echo "$status"
  ) 2>/dev/null
}

# Waits up to SECONDS for PID to end, then kills it.
wait_gone() {
  local _
  for _ in $(seq 1 $(($2 * 10))); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

# Started in a process group of its own (job control on for the one command), so that Ctrl-C
# in the terminal reaches run.sh alone, which then stops each in turn, and once: a second
# signal would end a backend at once, without its goodbyes.
start_alone() {
  set -m
  "$@" &
  set +m
}

node_pids=() engine_pid=
stop_cluster() {
  local pid
  # Nodes first, so that they can still say goodbye through the engine; then the engine.
  for pid in "${node_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${node_pids[@]}"; do wait_gone "$pid" 10; done
  if [ -n "$engine_pid" ]; then
    kill -TERM "$engine_pid" 2>/dev/null || true
    wait_gone "$engine_pid" 10
  fi
}

# One node in its directory: its lines on the terminal behind its name, and whole in its own
# log; the node's PID is the subshell's, which becomes the backend.
run_node() {
  cd ".local/nodes/$1" && exec "$2" > >(exec tee backend.log | sed -u "s/^/node$1 | /") 2>&1
}

# Runs the engine and the nodes that local_run.py prepare-cluster laid out, until Ctrl-C or
# until every node has ended; returns 0 when each node stopped with status 0.
run_cluster() {
  source .local/cluster.env
  local names=() i status=0 bin=$backend
  [[ $bin = /* ]] || bin=$PWD/$bin
  trap 'stop_cluster; scripts/ferretdb.sh stop "$PWD/$state"' EXIT
  interrupted=0
  trap 'interrupted=1' INT TERM

  mkdir -p .local/nats/data
  start_alone /usr/sbin/nats-server -c .local/nats/nats-server.conf -js -sd "$PWD/.local/nats/data" \
    >.local/nats/nats-server.log 2>&1
  engine_pid=$!
  for _ in $(seq 1 100); do
    [ "$(http_status "$NATS_HTTP_PORT" /healthz)" = 200 ] && break
    kill -0 "$engine_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ "$(http_status "$NATS_HTTP_PORT" /healthz)" != 200 ]; then
    tail -20 .local/nats/nats-server.log >&2
    echo "run.sh: nats-server is not up after 10 s; its log is .local/nats/nats-server.log" >&2
    return 1
  fi
  echo "  engine:  tls://127.0.0.1:$NATS_PORT  monitoring http://127.0.0.1:$NATS_HTTP_PORT/  (log .local/nats/nats-server.log;" \
       "its CA, certificates and the relay's password in .local/nats/tls/)"
  printf '%s\n' "${NODE_SUMMARY[@]}"

  echo "starting $nodes backends (Ctrl-C stops them, nats-server and FerretDB)"
  export MONGOC_DISABLE_SHM=1
  for i in $(seq 1 "$nodes"); do
    start_alone run_node "$i" "$bin"
    node_pids+=($!)
    names+=("node$i")
  done
  for i in "${!node_pids[@]}"; do
    local ready=
    for _ in $(seq 1 150); do
      ready=$(http_status "${NODE_ADMIN_PORTS[$i]}" /readyz)
      [ "$ready" = 200 ] || [ "$interrupted" = 1 ] && break
      kill -0 "${node_pids[$i]}" 2>/dev/null || break
      sleep 0.1
    done
    if [ "$ready" = 200 ]; then
      echo "run.sh: ${names[$i]} is ready"
    elif [ "$interrupted" = 0 ]; then
      echo "run.sh: ${names[$i]} is not ready after 15 s (/readyz: ${ready:-no answer}); see .local/nodes/$((i + 1))/backend.log"
    fi
  done

  # Until Ctrl-C, or until every node has ended: one that ends alone is reported, and the
  # others go on, as they would behind a balancer.
  local live=("${node_pids[@]}") left pid code
  local -A ended=()
  local tick
  while [ "$interrupted" = 0 ] && [ ${#live[@]} -gt 0 ]; do
    # A Ctrl-C that lands after the test above and before the wait begins would leave the wait
    # for a node to end, for ever: a one-second tick bounds it, and the test runs again.
    sleep 1 &
    tick=$!
    wait -n "${live[@]}" "$tick" 2>/dev/null || true
    kill "$tick" 2>/dev/null || true
    wait "$tick" 2>/dev/null || true
    left=()
    for i in "${!node_pids[@]}"; do
      pid=${node_pids[$i]}
      [[ " ${live[*]} " = *" $pid "* ]] || continue
      if kill -0 "$pid" 2>/dev/null; then
        left+=("$pid")
      elif [ "$interrupted" = 0 ]; then
        code=0; wait "$pid" 2>/dev/null || code=$?
        ended[$pid]=$code
        echo "run.sh: ${names[$i]} ended with status $code"
      fi
    done
    live=(${left[@]+"${left[@]}"})
  done
  stop_cluster
  for pid in "${node_pids[@]}"; do
    code=${ended[$pid]:-}
    [ -n "$code" ] || { code=0; wait "$pid" 2>/dev/null || code=$?; }
    [ "$code" = 0 ] || status=1
  done
  return "$status"
}

scripts/setup.sh
mkdir -p .local
# One run per checkout: a second one would share, and at its end stop, the first one's store.
exec 9>.local/run.lock
if ! flock -n 9; then
  echo "run.sh: scripts/run.sh is already running in this checkout (Ctrl-C there stops it)" >&2
  exit 1
fi

backend=${RELAY_BACKEND_BIN:-build/backend/main/backend}
if [ -z "${RELAY_BACKEND_BIN:-}" ]; then
  echo "building the backend (the first build takes a few minutes)"
  if ! scripts/build.sh build backend >.local/build.log 2>&1; then
    tail -40 .local/build.log
    echo "run.sh: the build failed; its whole log is .local/build.log" >&2
    exit 1
  fi
fi

# A store left behind by a run that was killed would still hold its port.
scripts/ferretdb.sh stop "$PWD/$state"
# Makes .local/, config.yaml and the settings file agree and checks the ports; 3: config.yaml
# does not parse here, and the backend is started anyway to report it in its own words.
prepared=0
if [ "$nodes" -gt 0 ]; then
  "$python" scripts/local_run.py prepare-cluster "$nodes" || prepared=$?
else
  "$python" scripts/local_run.py prepare || prepared=$?
fi
case $prepared in
  0 | 3) ;;
  *) exit "$prepared" ;;
esac
source "$state/credentials"

trap 'scripts/ferretdb.sh stop "$PWD/$state"' EXIT
# The password goes in the environment: a command line is visible to every user in ps.
FERRETDB_SETUP_PASSWORD=$DB_PASSWORD scripts/ferretdb.sh start "$PWD/$state" "$DB_PORT" "$DB_NAME" "$DB_USER"

if [ "$prepared" = 0 ]; then
  "$python" scripts/demo_player.py config.yaml
fi

if [ "$nodes" -gt 0 ]; then
  run_cluster
  exit $?
fi

echo "starting the backend (Ctrl-C stops it and FerretDB)"
# The MongoDB driver's shared-memory counters: a restart by the executable watcher (same PID,
# a new image) would find the old segment and warn about it.
export MONGOC_DISABLE_SHM=1
# In the foreground, so that Ctrl-C reaches it; FerretDB is stopped on the way out.
status=0
"$backend" || status=$?
exit "$status"
