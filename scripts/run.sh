#!/usr/bin/env bash
# Builds and runs the backend against a local FerretDB, for a first look or for development.
# Installs what is missing, keeps FerretDB's data under .local/, writes config.yaml and
# orv_settings.yaml when they do not exist, seeds a demo player, and stops FerretDB on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
scripts/setup.sh
echo "building the backend (the first build takes a few minutes)"
mkdir -p .local
scripts/build.sh build backend >.local/build.log 2>&1 || { tail -40 .local/build.log; exit 1; }

state=.local/ferretdb
mkdir -p "$state"
free_port() { "$RELAY_VENV/bin/python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
random_text() { "$RELAY_VENV/bin/python" -c 'import secrets; print(secrets.token_urlsafe(24).replace("-", "x").replace("_", "y"))'; }

# The database credentials are made once per checkout and kept with its data.
if [ ! -f "$state/credentials" ]; then
  printf 'DB_PORT=%s\nDB_USER=relay\nDB_PASSWORD=%s\n' "$(free_port)" "$(random_text)" >"$state/credentials"
fi
source "$state/credentials"

if [ ! -f config.yaml ]; then
  cat >config.yaml <<YAML
debug: false
orv_settings_config_path: orv_settings.yaml
mongodb:
  hostname: 127.0.0.1
  port: "$DB_PORT"
  database: relay
  username: $DB_USER
  password: $DB_PASSWORD
servers:
  minecraft:
    host: 127.0.0.1:8081
    access_key: $(random_text)
  web:
    host: 127.0.0.1:8080
    allowed_origins: http://localhost:8000, http://127.0.0.1:8000
YAML
  echo "wrote config.yaml"
fi
if [ ! -f orv_settings.yaml ]; then
  cat >orv_settings.yaml <<YAML
voice_web_code:
  letters: ABCDEFGHJKLMNPQRSTUVWXYZ23456789
  length: 8
YAML
  echo "wrote orv_settings.yaml"
fi

scripts/ferretdb.sh start "$PWD/$state" "$DB_PORT" relay "$DB_USER" "$DB_PASSWORD"
trap 'scripts/ferretdb.sh stop "$PWD/$state"' EXIT

"$RELAY_VENV/bin/python" scripts/demo_player.py config.yaml

echo "starting the backend (Ctrl-C stops it and FerretDB)"
# In the foreground, so that Ctrl-C reaches it; FerretDB is stopped on the way out.
build/backend/main/backend || true
