"""Tests of the developer scripts under scripts/. The scripts' own modules are imported from
there; run.sh runs in a copy of the scripts, with the backend binary named by RELAY_BACKEND_BIN
(default <repo>/build/backend/main/backend)."""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
