"""The soak's record: one JSON object a line, written as things happen, read by checker.py.

Every event has "ev" (its kind) and "t", the time.monotonic() of this machine in seconds (the
link proxy, a process of its own, reads the same clock). The kinds, and what checker.py reads of
them:

  config   the run's settings: nodes, pages, rate, seed, minutes and the cluster timings
  stream   s (its id), kind ("pp" page to partner page, "pg" page to proxy, "gp" proxy to page,
           "lp" lobby to proxy), src and dst (the keys of the sending and receiving peers)
  node     name, slot, pid, what ("started", "ready", "killed", "stopped")
  proc     name, phase ("start", "end"), rss_kib, fds: a node's /proc figures
  state    name, ready, why, link, fenced: a node's /readyz and link gauges, written when they
           change; sent is when the poll that saw the change was sent, prev when the poll
           before it (the last to see the old state) was sent, t when the answer came
  engine   names: the node names the engine lists as connected, written when they change
  fault    kind, phase ("start", "end"), target (a node's name, for the faults of one node)
  load     phase ("start", "end"): the numbered frames' span
  open     c (a connection id), key, role, node, why ("initial", "move", "reconnect"), t0 (when
           the attempt began), t (when the backend answered its first request: it is attached)
  close    c, code (the backend's close code; 1006 when the stream ended without one), by
           ("backend", or "soak" for a close of its own)
  tx       c, s, q: frame q of stream s sent on connection c
  rx       c, s, q: frame q of stream s received by connection c
  bounce   c, s, q: the answer that frame q's destination is away (a page's notice, the
           proxy's status 14 echo), received by the sender's connection c
  notice   c, key: the proxy's disconnection notice for a page
  odd      c, hex: a frame the soak did not expect
"""

import json
import threading


class History:
    """The JSONL file, written from many threads; each line whole."""

    def __init__(self, path):
        self._f = open(path, "w", encoding="utf-8", buffering=1 << 20)
        self._lock = threading.Lock()

    def emit(self, ev: str, t: float, **fields):
        line = json.dumps({"ev": ev, "t": round(t, 6), **fields}, separators=(",", ":")) + "\n"
        with self._lock:
            self._f.write(line)

    def frame(self, ev: str, t: float, c: int, s: int, q: int):
        """tx, rx and bounce lines, the bulk of the file, without json's cost."""
        line = f'{{"ev":"{ev}","t":{t:.6f},"c":{c},"s":{s},"q":{q}}}\n'
        with self._lock:
            self._f.write(line)

    def close(self):
        with self._lock:
            self._f.close()
