#!/usr/bin/env bash
# Load benchmark: the backend against baselineForwarder (the same stack without hub,
# store and logging), driven by relayLoad with the same client load, and a table of
# both sets of figures and their ratios.
#
#   scripts/bench.sh
#       builds Release into build-bench, starts FerretDB, and starts a fresh backend and
#       a fresh baseline for every group of scenarios.
#   scripts/bench.sh --external --web H:P --mc H:P --ak KEY --mongo URI [--server-pid PID]
#       runs the backend's scenarios against servers it did not start (the baseline is
#       still started here for the ratios); without --server-pid there is no memory figure.
#
# Knobs (environment): BENCH_DURATION (measured s, 3), BENCH_WARMUP (s, 1),
# BENCH_INFLIGHT (frames in flight per page, 4), BENCH_IDLE (idle connections, 10000),
# BENCH_SAMPLES (disconnect samples, 5), BENCH_BACKEND=0 runs the baseline alone,
# BENCH_BACKEND_BIN runs another backend binary than build-bench's (to compare builds),
# BENCH_KEEP=1 keeps the work directory and logs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
ROOT=$PWD
# The MongoDB driver's shared-memory counters would leave a file in /dev/shm behind
# every process that loads it (the backend and relayLoad).
export MONGOC_DISABLE_SHM=1
BUILD=$ROOT/build-bench
BACKEND_BIN=${BENCH_BACKEND_BIN:-$BUILD/backend/main/backend}

DURATION=${BENCH_DURATION:-3}
WARMUP=${BENCH_WARMUP:-1}
INFLIGHT=${BENCH_INFLIGHT:-4}
IDLE=${BENCH_IDLE:-10000}
SAMPLES=${BENCH_SAMPLES:-5}

external=0 ext_web= ext_mc= ext_ak= ext_mongo= ext_pid=0
while [ $# -gt 0 ]; do
  case $1 in
    --external) external=1; shift ;;
    --web) ext_web=$2; shift 2 ;;
    --mc) ext_mc=$2; shift 2 ;;
    --ak) ext_ak=$2; shift 2 ;;
    --mongo) ext_mongo=$2; shift 2 ;;
    --server-pid) ext_pid=$2; shift 2 ;;
    *) echo "usage: $0 [--external --web H:P --mc H:P --ak KEY --mongo URI [--server-pid PID]]" >&2; exit 2 ;;
  esac
done
if [ $external = 1 ] && { [ -z "$ext_web" ] || [ -z "$ext_mc" ] || [ -z "$ext_ak" ] || [ -z "$ext_mongo" ]; }; then
  echo "bench: --external needs --web, --mc, --ak and --mongo" >&2; exit 2
fi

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
  "$ROOT/scripts/ferretdb.sh" stop "$STORE" || true
  [ "$STORE" = "$WORK/ferretdb" ] || rm -rf "$STORE"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "bench: work directory kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

stop_server() {
  [ -n "$server_pid" ] || return 0
  kill "$server_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# Waits until both start-up banners are on the server's stdout.
wait_banners() {
  local out=$1
  for _ in $(seq 1 100); do
    if grep -qs '^web server listening on' "$out" && grep -qs '^minecraft server listening on' "$out"; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || { echo "bench: server exited at start-up:" >&2; cat "$out" "${out%.out}.log" >&2; return 1; }
    sleep 0.1
  done
  echo "bench: server did not start listening" >&2
  return 1
}

# start_server backend|baseline NAME: a fresh server on fresh ports; sets WEB, MC, AK, server_pid.
start_server() {
  local kind=$1 name=$2 dir=$WORK/$2
  mkdir -p "$dir"
  WEB=127.0.0.1:$(free_port) MC=127.0.0.1:$(free_port) AK=bench-access-key
  if [ "$kind" = baseline ]; then
    "$BUILD/bench/baseline/baselineForwarder" --web "$WEB" --mc "$MC" --ak "$AK" >"$dir/server.out" 2>"$dir/server.log" &
    server_pid=$!
  else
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
    host: $MC
    access_key: $AK
  web:
    host: $WEB
    allowed_origins: "https://voice.bench.invalid, https://mobile.bench.invalid"
EOF
    cat >"$dir/settings.yaml" <<EOF
voice_web_code:
  letters: "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
  length: 8
EOF
    # Info level as users run it; its log (a line per page frame) goes to a file on disk.
    (cd "$dir" && exec "$BACKEND_BIN" >server.out 2>server.log) &
    server_pid=$!
  fi
  wait_banners "$dir/server.out"
}

# run_load LABEL TARGET ARGS...: one relayLoad run; its result lines go to RESULTS as "TARGET <line>".
run_load() {
  local target=$1; shift
  local out
  if ! out=$("$BUILD/bench/load/relayLoad" --duration "$DURATION" --warmup "$WARMUP" --inflight "$INFLIGHT" \
               --samples "$SAMPLES" --timeout 170 "$@"); then
    echo "$out"
    echo "bench: relayLoad failed against the $target ($*)" >&2
    return 1
  fi
  echo "$out" | grep '^#' | sed "s/^#/  [$target]/"
  echo "$out" | grep '^result ' | sed "s/^/$target /" >>"$RESULTS"
}

# The groups of scenarios; each runs against a freshly started server, so that one
# group's leftovers (freed memory, a backlog of disconnections) never colour the next.
# The idle group grows one population through 1,000 and M pages, sampling disconnects at each.
SCENARIO_GROUPS=(
  "--scenario relay --pairs 100"
  "--scenario relay,fanout --pairs 1000"
  "--scenario idle,disconnect --idle-conns $IDLE --disconnect-at 1000,$IDLE"
)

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

# Every page is a descriptor on both sides.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# ---- store --------------------------------------------------------------------
if [ $external = 0 ] && [ $have_backend = 1 ]; then
  MONGO_PORT=$(free_port)
  "$ROOT/scripts/ferretdb.sh" start "$STORE" "$MONGO_PORT" benchdb bench bench-password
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

if [ $external = 1 ]; then
  # The idle group first, while the server's memory is still fresh.
  ext_groups=("${SCENARIO_GROUPS[2]}" "${SCENARIO_GROUPS[0]}" "${SCENARIO_GROUPS[1]}")
  for group in "${ext_groups[@]}"; do
    echo "bench: backend (external) $group"
    # shellcheck disable=SC2086
    run_load backend --mode backend --web "$ext_web" --mc "$ext_mc" --ak "$ext_ak" --mongo "$ext_mongo" \
      --server-pid "$ext_pid" $group || failures=$((failures + 1))
    settle "$ext_pid"
  done
fi

run=0
for group in "${SCENARIO_GROUPS[@]}"; do
  run=$((run + 1))
  if [ $external = 0 ] && [ $have_backend = 1 ]; then
    echo "bench: backend $group"
    start_server backend "backend-$run"
    # shellcheck disable=SC2086
    run_load backend --mode backend --web "$WEB" --mc "$MC" --ak "$AK" --mongo "$MONGO_URI" \
      --server-pid "$server_pid" $group || failures=$((failures + 1))
    kill -0 "$server_pid" 2>/dev/null || { echo "bench: the backend died; its log ends:" >&2; tail -3 "$WORK/backend-$run/server.log" >&2; }
    log_bytes=$(( $(cat "$WORK"/backend-*/server.log | wc -c) ))
    stop_server
  fi
  echo "bench: baseline $group"
  start_server baseline "baseline-$run"
  # shellcheck disable=SC2086
  run_load baseline --mode baseline --web "$WEB" --mc "$MC" --ak "$AK" --server-pid "$server_pid" $group ||
    failures=$((failures + 1))
  stop_server
done

# ---- table --------------------------------------------------------------------
echo
if [ $external = 0 ] && [ $have_backend = 1 ]; then
  echo "The backend ran at info level (debug: false) with its log on disk: $(( log_bytes / 1024 )) KiB written in all."
fi
python3 - "$RESULTS" <<'EOF'
import sys

rows = {}
for line in open(sys.argv[1]):
    target, _, *fields = line.split()
    kv = dict(f.split("=", 1) for f in fields)
    s = kv["scenario"]
    size = kv.get("pairs") or kv.get("conns")
    rows.setdefault((s, size), {})[target] = kv

def num(kv, key):
    try:
        v = float(kv[key])
        return None if v < 0 else v
    except (KeyError, TypeError, ValueError):
        return None

def fmt(v, digits=0):
    return "-" if v is None else f"{v:,.{digits}f}"

out = []
def row(label, key, digits, scenario, size, target=None, higher_better=True, ratio=True):
    b = num(rows.get((scenario, size), {}).get("backend", {}), key)
    l = num(rows.get((scenario, size), {}).get("baseline", {}), key)
    r = b / l if ratio and b is not None and l else None
    verdict = ""
    if target is not None:
        kind, limit = target
        value = r if kind == "ratio" else b
        if value is not None:
            ok = value >= limit if higher_better else value <= limit
            verdict = ("ok" if ok else "MISSED")
        want = (">= " if higher_better else "<= ") + (f"{limit} x baseline" if kind == "ratio" else f"{limit}")
        verdict = f"{want:<18} {verdict}"
    out.append(f"{label:<38} {fmt(b, digits):>12} {fmt(l, digits):>12} {('-' if r is None else f'{r:.2f}'):>7}   {verdict}")

print(f"{'figure':<38} {'backend':>12} {'baseline':>12} {'ratio':>7}   target")
for size in ("100", "1000"):
    if ("relay", size) in rows:
        t = ("ratio", 0.6) if size == "1000" else None
        row(f"relay N={size}  frames/s", "frames_per_s", 0, "relay", size, t)
        row(f"relay N={size}  p50 us", "p50_us", 0, "relay", size)
        row(f"relay N={size}  p99 us", "p99_us", 0, "relay", size, ("ratio", 2) if size == "1000" else None, False)
        row(f"relay N={size}  p99.9 us", "p999_us", 0, "relay", size)
for (s, size) in sorted(k for k in rows if k[0] == "fanout"):
    row(f"fanout N={size}  frames/s", "frames_per_s", 0, s, size)
    row(f"fanout N={size}  p50 us", "p50_us", 0, s, size)
    row(f"fanout N={size}  p99 us", "p99_us", 0, s, size)
for (s, size) in sorted(k for k in rows if k[0] == "idle"):
    row(f"idle M={size}  KiB per connection", "kib_per_conn", 2, s, size, ("value", 24), False)
    row(f"idle M={size}  connect all, s", "connect_s", 2, s, size)
for (s, size) in sorted((k for k in rows if k[0] == "disconnect"), key=lambda k: int(k[1])):
    row(f"disconnect {size} players  median ms", "median_ms", 2, s, size)
print("\n".join(out))
EOF
finished=$(date +%s)
echo
echo "bench: build $((build_done - started)) s, runs $((finished - build_done)) s"
if [ $failures != 0 ]; then echo "bench: $failures runs failed; their figures are missing" >&2; exit 1; fi
