# Shared locations for the scripts; sourced, not run.
# Tools that are built once per machine live outside the checkout, so a fresh clone reuses them.
RELAY_CACHE="${RELAY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/relay-backend}"
RELAY_VENV="${RELAY_VENV:-$RELAY_CACHE/venv}"
FERRETDB_VERSION=v1.24.2
FERRETDB_BIN="$RELAY_CACHE/ferretdb-$FERRETDB_VERSION/ferretdb"
export RELAY_CACHE RELAY_VENV FERRETDB_BIN
