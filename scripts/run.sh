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
#
# RELAY_BACKEND_BIN=PATH runs that binary instead of building one.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
python=$RELAY_VENV/bin/python
state=.local/ferretdb

usage() {
  sed -n '2,13s/^# \{0,1\}//p' "$0" >&2
}

need_venv() {
  [ -x "$python" ] && return 0
  echo "run.sh: the virtualenv $RELAY_VENV is missing: start scripts/run.sh once first" >&2
  exit 1
}

case ${1:-} in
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
"$python" scripts/local_run.py prepare || prepared=$?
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

echo "starting the backend (Ctrl-C stops it and FerretDB)"
# The MongoDB driver's shared-memory counters: a restart by the executable watcher (same PID,
# a new image) would find the old segment and warn about it.
export MONGOC_DISABLE_SHM=1
# In the foreground, so that Ctrl-C reaches it; FerretDB is stopped on the way out.
status=0
"$backend" || status=$?
exit "$status"
