"""Puts the black-box suite's helpers (tests/blackbox: harness.py, cluster.py) and scripts/ on
the import path: the soak drives the cluster with the same helpers as the cluster tests."""

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for path in (REPO / "tests/blackbox", REPO / "scripts"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))
