#!/usr/bin/env bash
# Load benchmark: the backend against baselineForwarder (the same stack without hub,
# store and logging), driven by relayLoad with the same client load, on a 2-core and a
# 4-core set of CPUs (servers and load pinned together with taskset), each figure the
# median of several runs, and a table of both sets of figures, their ratios and targets.
#
#   scripts/bench.sh
#       builds Release into build-bench, starts FerretDB, and starts a fresh backend and
#       a fresh baseline for every group of scenarios of every run.
#   scripts/bench.sh --external --web H:P --mc H:P --ak KEY --mongo URI [--server-pid PID]
#       runs the backend's scenarios against servers it did not start (the baseline is
#       still started here for the ratios); without --server-pid there is no memory figure.
#   scripts/bench.sh --cluster
#       two backend nodes of 2 CPUs each, joined through nats-server, against one node of
#       4 CPUs with no cluster, under the same load (relayLoad on CPUs of its own in both):
#       relay at N = 1,000 with a share of the pairs split across the nodes, fanout, idle
#       memory, connecting, and the disconnection notice from one node to the other.
#
# Knobs (environment): BENCH_SETS (CPU counts of the sets, "2 4"), BENCH_RUNS (runs per
# figure, 3), BENCH_DURATION (measured s, 3), BENCH_STUCK_DURATION (measured s of the
# stuck scenario, 6), BENCH_WARMUP (s, 1), BENCH_INFLIGHT (frames in flight per page, 4),
# BENCH_IDLE (idle connections, 10000), BENCH_SAMPLES (disconnect samples, 5),
# BENCH_GROUPS (the groups of scenarios to run, "relay1 relay100 relay1000 stuck idle"),
# BENCH_SYSCALLS=0 leaves out the servers' system calls per frame (counted with perf),
# BENCH_BACKEND=0 runs the baseline alone, BENCH_BACKEND_BIN and BENCH_BASELINE_BIN run
# other binaries than build-bench's (to compare builds), BENCH_KEEP=1 keeps the work
# directory and logs, BENCH_PERF_RECORD=DIR records a perf call-graph profile of each
# backend run into DIR (backend-SET-RUN-GROUP.data; BENCH_PERF_ARGS, "-g", are perf's options,
# "--call-graph dwarf -F 499" for a build without frame pointers). With --cluster: BENCH_GROUPS of "relay idle", BENCH_CROSS (the
# shares of split pairs, "0 0.5 1"), BENCH_NOTICE_TIMEOUT (s a disconnect sample waits, 2),
# BENCH_PACED_RATE (frames a second offered by the paced relay runs that follow the relay
# group's, 60000; 0 runs none), BENCH_PACED_CROSS (their shares of split pairs, "0.5 1"),
# BENCH_TLS (the engine links of the two-node runs: "0" plain, "1" TLS with the relay's user
# and its permissions as deploy/nats-server.conf has them, "0 1" both, side by side; "0").
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
ROOT=$PWD
# The MongoDB driver's shared-memory counters would leave a file in /dev/shm behind
# every process that loads it (the backend and relayLoad).
export MONGOC_DISABLE_SHM=1
BUILD=$ROOT/build-bench
BACKEND_BIN=${BENCH_BACKEND_BIN:-$BUILD/backend/main/backend}
BASELINE_BIN=${BENCH_BASELINE_BIN:-$BUILD/bench/baseline/baselineForwarder}
LOAD_BIN=$BUILD/bench/load/relayLoad

SETS=${BENCH_SETS:-2 4}
RUNS=${BENCH_RUNS:-3}
DURATION=${BENCH_DURATION:-3}
STUCK_DURATION=${BENCH_STUCK_DURATION:-6}
WARMUP=${BENCH_WARMUP:-1}
INFLIGHT=${BENCH_INFLIGHT:-4}
IDLE=${BENCH_IDLE:-10000}
SAMPLES=${BENCH_SAMPLES:-5}
GROUPS_WANTED=${BENCH_GROUPS:-relay1 relay100 relay1000 stuck idle}

external=0 cluster=0 ext_web= ext_mc= ext_ak= ext_mongo= ext_pid=0
while [ $# -gt 0 ]; do
  case $1 in
    --external) external=1; shift ;;
    --cluster) cluster=1; shift ;;
    --web) ext_web=$2; shift 2 ;;
    --mc) ext_mc=$2; shift 2 ;;
    --ak) ext_ak=$2; shift 2 ;;
    --mongo) ext_mongo=$2; shift 2 ;;
    --server-pid) ext_pid=$2; shift 2 ;;
    *) echo "usage: $0 [--external --web H:P --mc H:P --ak KEY --mongo URI [--server-pid PID] | --cluster]" >&2; exit 2 ;;
  esac
done
if [ $external = 1 ] && [ $cluster = 1 ]; then echo "bench: --cluster starts its own nodes: not with --external" >&2; exit 2; fi
if [ $external = 1 ] && { [ -z "$ext_web" ] || [ -z "$ext_mc" ] || [ -z "$ext_ak" ] || [ -z "$ext_mongo" ]; }; then
  echo "bench: --external needs --web, --mc, --ak and --mongo" >&2; exit 2
fi
case $RUNS in ''|*[!0-9]*|0) echo "bench: BENCH_RUNS must be a positive number" >&2; exit 2 ;; esac
if [ $cluster = 1 ]; then
  GROUPS_WANTED=${BENCH_GROUPS:-relay idle}
  CROSS=${BENCH_CROSS:-0 0.5 1}
  NOTICE_TIMEOUT=${BENCH_NOTICE_TIMEOUT:-2}
  PACED_RATE=${BENCH_PACED_RATE:-60000}
  PACED_CROSS=${BENCH_PACED_CROSS:-0.5 1}
  TLS_WANTED=${BENCH_TLS:-0}
  for t in $TLS_WANTED; do
    case $t in 0|1) ;; *) echo "bench: BENCH_TLS: '$t' is neither 0 (plain) nor 1 (TLS)" >&2; exit 2 ;; esac
  done
  [ -n "${TLS_WANTED// /}" ] || { echo "bench: BENCH_TLS names no link" >&2; exit 2; }
  python3 -c 'import sys; r = float(sys.argv[1]); sys.exit(0 if 0 <= r <= 1e8 else 1)' "$PACED_RATE" 2>/dev/null ||
    { echo "bench: BENCH_PACED_RATE: '$PACED_RATE' is no rate from 0 to 1e8 frames a second" >&2; exit 2; }
  for name in $GROUPS_WANTED; do
    case $name in relay|idle) ;; *) echo "bench: BENCH_GROUPS: no cluster group '$name' (relay idle)" >&2; exit 2 ;; esac
  done
  for f in $CROSS $PACED_CROSS; do
    python3 -c 'import sys; f = float(sys.argv[1]); sys.exit(0 if 0 <= f <= 1 else 1)' "$f" 2>/dev/null ||
      { echo "bench: BENCH_CROSS: '$f' is no share from 0 to 1" >&2; exit 2; }
  done
else
  for name in $GROUPS_WANTED; do
    case $name in
      relay1|relay100|relay1000|stuck|idle) ;;
      *) echo "bench: BENCH_GROUPS: no group '$name' (relay1 relay100 relay1000 stuck idle)" >&2; exit 2 ;;
    esac
  done
fi
[ -n "${GROUPS_WANTED// /}" ] || { echo "bench: BENCH_GROUPS names no group" >&2; exit 2; }

started=$(date +%s)
WORK=$(mktemp -d /tmp/relay-bench.XXXXXX)
# The store's files go to memory when it can: the figures are the backend's, and
# FerretDB's writes to disk would only stretch the set-up. The backend's log stays on disk.
STORE=$WORK/ferretdb
if [ -d /dev/shm ] && [ -w /dev/shm ]; then STORE=$(mktemp -d /dev/shm/relay-bench-store.XXXXXX); fi
RESULTS=$WORK/results.txt
: >"$RESULTS"
server_pid=
failures=0

cleanup() {
  stop_server
  stop_cluster
  "$ROOT/scripts/ferretdb.sh" stop "$STORE" || true
  [ "$STORE" = "$WORK/ferretdb" ] || rm -rf "$STORE"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "bench: work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# The engine and the nodes of --cluster, stopped together by their PIDs.
cluster_pids=()
stop_cluster() {
  local pid
  for pid in ${cluster_pids[@]+"${cluster_pids[@]}"}; do kill "$pid" 2>/dev/null || true; done
  for pid in ${cluster_pids[@]+"${cluster_pids[@]}"}; do
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  cluster_pids=()
}

stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Waits until both start-up banners are on the server's stdout (the server is PID, or server_pid).
wait_banners() {
  local out=$1 pid=${2:-$server_pid}
  for _ in $(seq 1 100); do
    if grep -qs '^web server listening on' "$out" && grep -qs '^minecraft server listening on' "$out"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || { echo "bench: server exited at start-up:" >&2; cat "$out" "${out%.out}.log" >&2; return 1; }
    sleep 0.1
  done
  echo "bench: server did not start listening" >&2
  return 1
}

# start_server backend|baseline NAME CPUS: a fresh server on fresh ports, pinned to CPUS;
# sets WEB, MC, AK, server_pid. Each server starts one I/O thread per CPU it may use.
start_server() {
  local kind=$1 name=$2 cpus=$3 dir=$WORK/$2
  mkdir -p "$dir"
  WEB=127.0.0.1:$(free_port) MC=127.0.0.1:$(free_port) AK=bench-access-key
  if [ "$kind" = baseline ]; then
    taskset -c "$cpus" "$BASELINE_BIN" --web "$WEB" --mc "$MC" --ak "$AK" >"$dir/server.out" 2>"$dir/server.log" &
    server_pid=$!
  else
    write_backend_config "$dir" "$WEB" "$MC"
    # Info level as users run it; its log (a line per page frame) goes to a file on disk.
    (cd "$dir" && exec taskset -c "$cpus" "$BACKEND_BIN" >server.out 2>server.log) &
    server_pid=$!
  fi
  wait_banners "$dir/server.out"
}

# write_backend_config DIR WEB MC [NATS_URL NODE_NAME]: the backend's config.yaml and
# settings.yaml in DIR; with an engine URL, as a node of a cluster (a tls:// one with the
# CA, certificate and relay user's password file of $ENGINE_TLS).
write_backend_config() {
  local dir=$1 web=$2 mc=$3 nats=${4:-} node=${5:-}
  cat >"$dir/config.yaml" <<EOF
debug: false
orv_settings_config_path: settings.yaml
mongodb:
  hostname: 127.0.0.1
  port: "$MONGO_PORT"
  database: benchdb
  username: bench
  password: bench-password
servers:
  minecraft:
    host: $mc
    access_key: $AK
  web:
    host: $web
    allowed_origins: "https://voice.bench.invalid, https://mobile.bench.invalid"
    # Far above anything the load reaches, so that the rate limits never bind.
    max_frames_per_second: 1000000000
    max_bytes_per_second: 1000000000000
    # Thousands of pages log in and connect from the one loopback address: the limits per client
    # address would refuse them (20 logins in flight, 256 connections).
    max_login_failures_per_minute: 0
    max_admission_failures_per_minute: 0
    max_connections_per_address: 0
EOF
  if [ -n "$nats" ]; then
    cat >>"$dir/config.yaml" <<EOF
cluster:
  nats_urls: "$nats"
  node_name: $node
  delivery_threads: ${BENCH_DELIVERY_THREADS:-2}
EOF
    if [[ $nats = tls://* ]]; then
      cat >>"$dir/config.yaml" <<EOF
  tls_ca_file: "$ENGINE_TLS/ca.pem"
  tls_cert_file: "$ENGINE_TLS/node.pem"
  tls_key_file: "$ENGINE_TLS/node.key"
  user: relay
  password_file: "$ENGINE_TLS/relay.password"
EOF
    fi
  fi
  cat >"$dir/settings.yaml" <<EOF
voice_web_code:
  letters: "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
  length: 8
EOF
}

# run_load TARGET SET RUN CPUS ARGS...: one relayLoad run pinned to CPUS; its result lines
# go to RESULTS as "set=SET run=RUN target=TARGET <line>". A run that outlives
# LOAD_TIMEOUT seconds (a stalled server) is ended and counted as failed.
# --foreground keeps relayLoad in the terminal's process group, so that Ctrl-C still reaches it.
LOAD_TIMEOUT=170
run_load() {
  local target=$1 set=$2 run=$3 cpus=$4; shift 4
  local out status=0 inflight=(--inflight "$INFLIGHT")
  # A group that names its own window (the lone frame's) keeps it.
  case " $* " in *" --inflight "*) inflight=() ;; esac
  out=$(timeout --foreground "$LOAD_TIMEOUT" taskset -c "$cpus" "$LOAD_BIN" --duration "$DURATION" --warmup "$WARMUP" \
          ${inflight[@]+"${inflight[@]}"} --samples "$SAMPLES" ${SYSCALLS[@]+"${SYSCALLS[@]}"} "$@") || status=$?
  if [ $status != 0 ]; then
    echo "$out"
    [ $status = 124 ] && echo "bench: relayLoad gave up after $LOAD_TIMEOUT s" >&2
    echo "bench: relayLoad failed against the $target ($*)" >&2
    return 1
  fi
  echo "$out" | grep '^result ' | sed "s/^/set=$set run=$run target=$target /" >>"$RESULTS"
  # As it goes, each figure that was taken (unknown ones are -1).
  echo "$out" | awk -v target="$target" '$1 == "result" {
    line = "  [" target "]"
    for (i = 2; i <= NF; i++) if ($i !~ /=-1(\.0*)?$/) line = line " " $i
    print line }'
}

# The groups of scenarios; each runs against a freshly started server, so that one
# group's leftovers (freed memory, a backlog of disconnections, pages that never read)
# never colour the next. The idle group grows one population through 1,000 and M pages,
# sampling disconnects at each; against the backend it first measures the store alone.
SCENARIO_GROUPS=(
  "--scenario relay --pairs 100"
  "--scenario relay,fanout --pairs 1000"
  "--scenario stuck --pairs 1000 --duration $STUCK_DURATION"
  "--scenario idle,disconnect --idle-conns $IDLE --disconnect-at 1000,$IDLE"
  "--scenario relay --pairs 1 --inflight 1"
)
# relay1: one pair, one frame in flight: what a lone frame costs in latency when nothing
# else waits (a server that holds frames back to gather them shows it here).
GROUP_NAMES=(relay100 relay1000 stuck idle relay1)
IDLE_GROUP=3
backend_extra() { [ "$1" = "$IDLE_GROUP" ] && echo "--scenario store" || true; }

# ---- build --------------------------------------------------------------------
echo "bench: building Release into build-bench"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$WORK/cmake.log" 2>&1 ||
  { cat "$WORK/cmake.log" >&2; exit 1; }
ninja -C "$BUILD" relayLoad baselineForwarder >"$WORK/build.log" 2>&1 || { tail -40 "$WORK/build.log" >&2; exit 1; }
have_backend=${BENCH_BACKEND:-1}
if [ $external = 0 ] && [ $have_backend = 1 ] && [ -z "${BENCH_BACKEND_BIN:-}" ] && ! ninja -C "$BUILD" backend >>"$WORK/build.log" 2>&1; then
  echo "bench: the backend does not build; running the baseline alone" >&2
  have_backend=0
fi
build_done=$(date +%s)

# The servers' system calls per frame are counted with perf's syscall tracepoints, when
# this machine lets them be read (as root, or with a low enough perf_event_paranoid).
# Counting puts every system call on the kernel's slower traced path while perf runs;
# BENCH_SYSCALLS=0 leaves the figures out for the cleanest CPU and throughput figures.
SYSCALLS=()
if [ "${BENCH_SYSCALLS:-1}" = 0 ]; then
  echo "bench: BENCH_SYSCALLS=0: no system call figures"
elif command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter,syscalls:sys_enter_sendmsg true >/dev/null 2>&1; then
  SYSCALLS=(--syscalls perf)
else
  echo "bench: perf cannot count system calls here (perf stat -e raw_syscalls:sys_enter true fails): no system call figures"
fi

# Every page is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- cluster --------------------------------------------------------------------
# The table of figures, the times taken, and the exit status: 1 when a run failed.
report_and_exit() {
  python3 "$ROOT/bench/report.py" "$RESULTS"
  finished=$(date +%s)
  echo
  echo "bench: build $((build_done - started)) s, runs $((finished - build_done)) s"
  if [ $failures != 0 ]; then echo "bench: $failures runs failed; their figures are missing" >&2; exit 1; fi
  exit 0
}

# --cluster: two nodes of 2 CPUs each joined through the engine, against one node of 4
# CPUs with no cluster, under the same load; the engine and relayLoad run on CPUs of their
# own in both layouts, so that only the nodes' CPUs differ. Every group of every run gets
# a fresh engine and fresh nodes.
if [ $cluster = 1 ]; then
  [ $have_backend = 1 ] || { echo "bench: --cluster needs the backend, and it did not build" >&2; exit 1; }
  NATS_BIN=${BENCH_NATS_BIN:-/usr/sbin/nats-server}
  [ -x "$NATS_BIN" ] || { echo "bench: --cluster needs nats-server ($NATS_BIN)" >&2; exit 1; }
  # Perf counts the calls of one process, and the nodes are two.
  [ ${#SYSCALLS[@]} = 0 ] || echo "bench: --cluster: no system call figures (perf would count one node)"
  SYSCALLS=()
  AK=bench-access-key

  # The layout: the first 2 usable CPUs for node 1, the next 2 for node 2 (all 4 for the one
  # node), the next 2 for the engine, the next 4 for relayLoad, the rest for FerretDB. A
  # machine with fewer CPUs halves what it has between the nodes and lets the rest share.
  mapfile -t USABLE < <(python3 -c 'import os; print("\n".join(str(c) for c in sorted(os.sched_getaffinity(0))))')
  cpu_list() { local IFS=,; echo "$*"; }
  n=${#USABLE[@]}
  per=$(( n / 2 < 2 ? n / 2 : 2 ))
  if [ $per = 0 ]; then
    NODE1_CPUS=${USABLE[0]} NODE2_CPUS=${USABLE[0]} ONE_CPUS=${USABLE[0]}
  else
    NODE1_CPUS=$(cpu_list "${USABLE[@]:0:$per}") NODE2_CPUS=$(cpu_list "${USABLE[@]:$per:$per}")
    ONE_CPUS=$(cpu_list "${USABLE[@]:0:$((2 * per))}")
  fi
  rest=("${USABLE[@]:$((2 * per))}")
  if [ ${#rest[@]} -ge 6 ]; then
    ENGINE_CPUS=$(cpu_list "${rest[@]:0:2}") LOAD_CPUS=$(cpu_list "${rest[@]:2:4}")
    if [ ${#rest[@]} -gt 6 ]; then STORE_CPUS=$(cpu_list "${rest[@]:6}"); else STORE_CPUS=$ENGINE_CPUS; fi
  elif [ ${#rest[@]} -ge 1 ]; then
    ENGINE_CPUS=$(cpu_list "${rest[@]}") LOAD_CPUS=$ENGINE_CPUS STORE_CPUS=$ENGINE_CPUS
    echo "bench: $n CPUs: the engine, relayLoad and FerretDB share CPUs $ENGINE_CPUS (10 would give each its own)"
  else
    ENGINE_CPUS=$ONE_CPUS LOAD_CPUS=$ONE_CPUS STORE_CPUS=$ONE_CPUS
    echo "bench: $n CPUs: the engine, relayLoad and FerretDB share the nodes' CPUs (10 would give each its own)"
  fi
  echo "bench: node 1 on CPUs $NODE1_CPUS, node 2 on $NODE2_CPUS, the one node on $ONE_CPUS;" \
       "the engine on $ENGINE_CPUS, relayLoad on $LOAD_CPUS, FerretDB on $STORE_CPUS"

  MONGO_PORT=$(free_port)
  taskset -c "$STORE_CPUS" "$ROOT/scripts/ferretdb.sh" start "$STORE" "$MONGO_PORT" benchdb bench bench-password
  MONGO_URI="mongodb://bench:bench-password@127.0.0.1:$MONGO_PORT/?authSource=benchdb"

  # The CA, certificates and passwords of the TLS runs' engines, made once, with the scripts'
  # Python (local_run.py reads YAML).
  ENGINE_TLS=$WORK/engine-tls
  SCRIPTS_PY=$RELAY_VENV/bin/python
  [ -x "$SCRIPTS_PY" ] || SCRIPTS_PY=python3
  if [[ " $TLS_WANTED " = *" 1 "* ]]; then
    "$SCRIPTS_PY" -c 'import sys; sys.path.insert(0, sys.argv[1]); import engine_secrets, pathlib; engine_secrets.make(pathlib.Path(sys.argv[2]))' \
      "$ROOT/scripts" "$ENGINE_TLS"
  fi

  # start_engine NAME [TLS]: a fresh nats-server with JetStream on a free port; with TLS 1, its
  # clients' link is TLS and they are the relay's user, fenced as deploy/nats-server.conf has it
  # (max_payload 2MB as deployed: a node refuses /ws while the engine cannot carry the largest
  # frame its listeners take; the other limits stay the server's defaults). Sets NATS_URL,
  # ENGINE_PID.
  start_engine() {
    local dir=$WORK/$1 tls=${2:-0} port
    mkdir -p "$dir/store"
    port=$(free_port)
    printf 'listen: 127.0.0.1:%s\nmax_payload: 2MB\n' "$port" >"$dir/engine.conf"
    if [ "$tls" = 1 ]; then
      "$SCRIPTS_PY" -c 'import sys; sys.path.insert(0, sys.argv[1]); import local_run, engine_secrets, pathlib
print(local_run.engine_security(engine_secrets.EngineSecrets(pathlib.Path(sys.argv[2]))))' \
        "$ROOT/scripts" "$ENGINE_TLS" >>"$dir/engine.conf"
      NATS_URL=tls://127.0.0.1:$port
    else
      NATS_URL=nats://127.0.0.1:$port
    fi
    local args=(-c "$dir/engine.conf")
    taskset -c "$ENGINE_CPUS" "$NATS_BIN" "${args[@]}" -js -sd "$dir/store" >"$dir/engine.log" 2>&1 &
    ENGINE_PID=$!
    cluster_pids+=("$ENGINE_PID")
    for _ in $(seq 1 100); do
      grep -qs 'Server is ready' "$dir/engine.log" && return 0
      kill -0 "$ENGINE_PID" 2>/dev/null || { echo "bench: nats-server exited at start-up:" >&2; cat "$dir/engine.log" >&2; return 1; }
      sleep 0.1
    done
    echo "bench: nats-server did not get ready" >&2
    return 1
  }

  # start_node NAME CPUS [NATS_URL NODE_NAME]: a fresh backend pinned to CPUS, a node of the
  # cluster when given the engine; sets NODE_WEB, NODE_MC, NODE_PID.
  start_node() {
    local dir=$WORK/$1 cpus=$2
    mkdir -p "$dir"
    NODE_WEB=127.0.0.1:$(free_port) NODE_MC=127.0.0.1:$(free_port)
    write_backend_config "$dir" "$NODE_WEB" "$NODE_MC" "${3:-}" "${4:-}"
    (cd "$dir" && exec taskset -c "$cpus" "$BACKEND_BIN" >server.out 2>server.log) &
    NODE_PID=$!
    cluster_pids+=("$NODE_PID")
    wait_banners "$dir/server.out" "$NODE_PID"
  }

  # The nodes' logs, once a group is over: a node that died, or one that does not know the
  # cluster: section (then pages on different nodes never reach each other, and the
  # figures of split pairs and of the notice across are not the cluster's).
  NO_CLUSTER_MODE=0
  check_nodes() {
    local name pid
    for name in "$@"; do
      pid=$(cat "$WORK/$name/pid")
      kill -0 "$pid" 2>/dev/null || { echo "bench: $name died; its log ends:" >&2; tail -3 "$WORK/$name/server.log" >&2; }
      if grep -qs 'unknown key cluster' "$WORK/$name/server.log" "$WORK/$name/server.out"; then NO_CLUSTER_MODE=1; fi
    done
  }
  drop_logs() {
    [ "${BENCH_KEEP:-0}" = 1 ] && return 0
    local name
    for name in "$@"; do rm -f "$WORK/$name/server.log"; done
  }

  # Where fanout runs among the 2x2 relay groups: with half the pairs split when that share
  # is asked for (the fanout's own crossing is the voice pages', half of them at every share).
  FANOUT_CROSS=${CROSS%% *}
  for f in $CROSS; do [ "$f" = 0.5 ] && FANOUT_CROSS=0.5; done
  if [ "$IDLE" -gt 1000 ]; then DISCONNECT_AT=1000,$IDLE; else DISCONNECT_AT=$IDLE; fi
  IDLE_ARGS=(--scenario idle,disconnect --idle-conns "$IDLE" --disconnect-at "$DISCONNECT_AT"
             --notice-timeout "$NOTICE_TIMEOUT")

  # one_node_group RUN GROUP: the 4-CPU node without the cluster. GROUP relay, idle, or paced:
  # the relay at N = 1,000 sent at PACED_RATE frames a second (below saturation), for latency
  # at the same offered load on both layouts.
  one_node_group() {
    local run=$1 group=$2 name=one-$1-$2 args=()
    case $group in
      relay) args=(--scenario relay,fanout --pairs 1000) ;;
      paced) args=(--scenario relay --pairs 1000 --rate "$PACED_RATE") ;;
      *) args=("${IDLE_ARGS[@]}") ;;
    esac
    echo "bench: [1x4, run $run] ${args[*]}"
    start_node "$name" "$ONE_CPUS"
    echo "$NODE_PID" >"$WORK/$name/pid"
    run_load 1x4 cluster "$run" "$LOAD_CPUS" --mode backend --web "$NODE_WEB" --mc "$NODE_MC" --ak "$AK" \
      --mongo "$MONGO_URI" --server-pid "$NODE_PID" "${args[@]}" || failures=$((failures + 1))
    check_nodes "$name"
    stop_cluster
    drop_logs "$name"
  }

  # two_node_group RUN GROUP [CROSS [TLS]]: the engine and two 2-CPU nodes; the game server on
  # node 1; with TLS 1 over TLS links, reported as 2x2tls.
  two_node_group() {
    local run=$1 group=$2 cross=${3:-0} tls=${4:-0} tag=$1-$2-${3:-0}-tls${4:-0} args=() target=2x2
    [ "$tls" = 1 ] && target=2x2tls
    if [ "$group" = relay ]; then
      args=(--scenario relay --pairs 1000 --cross "$cross")
      [ "$cross" = "$FANOUT_CROSS" ] && args+=(--scenario fanout)
    elif [ "$group" = paced ]; then
      args=(--scenario relay --pairs 1000 --cross "$cross" --rate "$PACED_RATE")
    else
      args=("${IDLE_ARGS[@]}")
    fi
    echo "bench: [$target, run $run] ${args[*]}"
    start_engine "engine-$tag" "$tls"
    start_node "node1-$tag" "$NODE1_CPUS" "$NATS_URL" node1
    local web1=$NODE_WEB mc1=$NODE_MC pid1=$NODE_PID
    echo "$pid1" >"$WORK/node1-$tag/pid"
    start_node "node2-$tag" "$NODE2_CPUS" "$NATS_URL" node2
    echo "$NODE_PID" >"$WORK/node2-$tag/pid"
    run_load "$target" cluster "$run" "$LOAD_CPUS" --mode backend --web "$web1" --web2 "$NODE_WEB" --mc "$mc1" --ak "$AK" \
      --mongo "$MONGO_URI" --server-pid "$pid1" --server-pid2 "$NODE_PID" --engine-pid "$ENGINE_PID" \
      "${args[@]}" || failures=$((failures + 1))
    kill -0 "$ENGINE_PID" 2>/dev/null || echo "bench: nats-server died; its log is $WORK/engine-$tag/engine.log" >&2
    check_nodes "node1-$tag" "node2-$tag"
    stop_cluster
    drop_logs "node1-$tag" "node2-$tag"
  }

  for run in $(seq 1 "$RUNS"); do
    for group in $GROUPS_WANTED; do
      one_node_group "$run" "$group"
      if [ "$group" = relay ]; then
        for f in $CROSS; do
          for t in $TLS_WANTED; do two_node_group "$run" relay "$f" "$t"; done
        done
        if awk -v r="$PACED_RATE" 'BEGIN { exit !(r > 0) }'; then
          one_node_group "$run" paced
          for f in $PACED_CROSS; do
            for t in $TLS_WANTED; do two_node_group "$run" paced "$f" "$t"; done
          done
        fi
      else
        for t in $TLS_WANTED; do two_node_group "$run" idle 0 "$t"; done
      fi
    done
  done

  echo
  echo "Each figure is the median of $RUNS runs; the spread is (largest - smallest) / median."
  if [ $NO_CLUSTER_MODE = 1 ]; then
    echo "This backend ignores the cluster: section (its log says \"unknown key cluster\"): each node runs alone, so"
    echo "pages on different nodes do not reach each other; the figures of split pairs, of the fanout to node 2"
    echo "and of the notice across are those of frames and closes that go nowhere."
  fi
  report_and_exit
fi

# ---- CPU sets -----------------------------------------------------------------
# The sets take the first CPUs this script may use (its own affinity); a set that needs
# more CPUs than there are is left out, and said so.
mapfile -t USABLE < <(python3 -c 'import os; print("\n".join(str(c) for c in sorted(os.sched_getaffinity(0))))')
set_sizes=() set_cpus=()
for size in $SETS; do
  if [ "$size" -gt "${#USABLE[@]}" ]; then
    echo "bench: the $size-core set needs $size CPUs and this machine offers ${#USABLE[@]}: left out"
    continue
  fi
  set_sizes+=("$size")
  set_cpus+=("$(IFS=,; echo "${USABLE[*]:0:$size}")")
done
[ ${#set_sizes[@]} -gt 0 ] || { echo "bench: no set of CPUs to run (BENCH_SETS=\"$SETS\")" >&2; exit 1; }
largest=0
for size in "${set_sizes[@]}"; do [ "$size" -gt "$largest" ] && largest=$size; done
# FerretDB stands in for a database on another host: it runs on CPUs outside every set
# when there are any, so that its scans never take CPU from the servers being measured.
if [ "${#USABLE[@]}" -gt "$largest" ]; then
  STORE_CPUS=$(IFS=,; echo "${USABLE[*]:$largest}")
  echo "bench: FerretDB runs on CPUs $STORE_CPUS, outside the sets"
else
  STORE_CPUS=$(IFS=,; echo "${USABLE[*]}")
  echo "bench: no CPU is left outside the sets: FerretDB shares them with the servers and the load"
fi

# ---- store --------------------------------------------------------------------
if [ $external = 0 ] && [ $have_backend = 1 ]; then
  MONGO_PORT=$(free_port)
  taskset -c "$STORE_CPUS" "$ROOT/scripts/ferretdb.sh" start "$STORE" "$MONGO_PORT" benchdb bench bench-password
  MONGO_URI="mongodb://bench:bench-password@127.0.0.1:$MONGO_PORT/?authSource=benchdb"
fi

# ---- runs ---------------------------------------------------------------------
# The backend's CPU seconds, to see whether a backlog is still being worked off.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
settle() {
  local pid=$1 before after
  [ "$pid" != 0 ] || return 0
  for _ in $(seq 1 60); do
    before=$(cpu_ticks "$pid"); sleep 0.5; after=$(cpu_ticks "$pid")
    [ $((after - before)) -le 5 ] && return 0
  done
  echo "bench: the server is still busy after 30 s; the next figures include its backlog" >&2
}

# The idle group first against an external server, while its memory is still fresh;
# BENCH_GROUPS picks which run.
all_groups=(4 0 1 2 3)
[ $external = 1 ] && all_groups=(3 4 0 1 2)
group_order=()
for g in "${all_groups[@]}"; do
  case " $GROUPS_WANTED " in *" ${GROUP_NAMES[$g]} "*) group_order+=("$g") ;; esac
done

# One backend run of group G; its log's size is added to LOG_BYTES (the log is then dropped).
run_backend_group() {
  local g=$1 set=$2 run=$3 cpus=$4 group=${SCENARIO_GROUPS[$1]} extra
  extra=$(backend_extra "$g")
  echo "bench: [$set cores, run $run] backend $group $extra"
  if [ $external = 1 ]; then
    # shellcheck disable=SC2086
    run_load backend "$set" "$run" "$cpus" --mode backend --web "$ext_web" --mc "$ext_mc" --ak "$ext_ak" \
      --mongo "$ext_mongo" --server-pid "$ext_pid" $group $extra || failures=$((failures + 1))
    settle "$ext_pid"
    return 0
  fi
  local name="backend-$set-$run-$g" perf_pid=
  start_server backend "$name" "$cpus"
  if [ -n "${BENCH_PERF_RECORD:-}" ]; then
    # A call-graph profile of the backend over the whole load run (its set-up included).
    mkdir -p "$BENCH_PERF_RECORD"
    # shellcheck disable=SC2086
    perf record -q ${BENCH_PERF_ARGS:--g} -p "$server_pid" -o "$BENCH_PERF_RECORD/$name.data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  # shellcheck disable=SC2086
  run_load backend "$set" "$run" "$cpus" --mode backend --web "$WEB" --mc "$MC" --ak "$AK" --mongo "$MONGO_URI" \
    --server-pid "$server_pid" $group $extra || failures=$((failures + 1))
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    echo "bench: profile of $name in $BENCH_PERF_RECORD/$name.data"
  fi
  kill -0 "$server_pid" 2>/dev/null || { echo "bench: the backend died; its log ends:" >&2; tail -3 "$WORK/$name/server.log" >&2; }
  stop_server
  local log=$WORK/$name/server.log
  LOG_BYTES[$set]=$(( ${LOG_BYTES[$set]:-0} + $(wc -c <"$log") ))
  if [ "$g" = 2 ]; then
    # What the stuck pages made it warn about (closing them, say), the commonest first.
    echo "  [backend] warning lines in its log: $(grep -c 'level=warning' "$log" || true)"
    grep 'level=warning' "$log" | sed -E 's/^.* level=warning( msg=("([^"\\]|\\.)*"|[^ ]*))?.*$/\2/' |
      sort | uniq -c | sort -rn | head -3 | sed 's/^ */    /' || true
  fi
  [ "${BENCH_KEEP:-0}" = 1 ] || rm -f "$log"
}

declare -A LOG_BYTES=()
for i in "${!set_sizes[@]}"; do
  set=${set_sizes[$i]} cpus=${set_cpus[$i]}
  echo "bench: the $set-core set on CPUs $cpus, $RUNS runs"
  for run in $(seq 1 "$RUNS"); do
    for g in "${group_order[@]}"; do
      group=${SCENARIO_GROUPS[$g]}
      if [ $have_backend = 1 ] || [ $external = 1 ]; then run_backend_group "$g" "$set" "$run" "$cpus"; fi
      echo "bench: [$set cores, run $run] baseline $group"
      start_server baseline "baseline-$set-$run-$g" "$cpus"
      # shellcheck disable=SC2086
      run_load baseline "$set" "$run" "$cpus" --mode baseline --web "$WEB" --mc "$MC" --ak "$AK" \
        --server-pid "$server_pid" $group || failures=$((failures + 1))
      stop_server
    done
  done
done

# ---- table --------------------------------------------------------------------
echo
if [ $external = 0 ] && [ $have_backend = 1 ]; then
  for set in "${set_sizes[@]}"; do
    echo "The backend ran at info level (debug: false) with its log on disk: $(( ${LOG_BYTES[$set]:-0} / 1024 / RUNS )) KiB written per run of the $set-core set."
  done
fi
echo "Each figure is the median of $RUNS runs."
report_and_exit
