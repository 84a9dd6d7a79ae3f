"""What the soak watches besides its own connections: each node's readiness and link gauges,
and which nodes the engine lists as connected. Each watcher is a thread with a bounded poll
(every POLL seconds, each request bounded by ANSWER) that writes a line when what it sees
changes."""

import json
import re
import threading
import time

from harness import http_request
from procs import proc_figures

POLL = 0.05     # between two polls of one node
FIGURES_EVERY = 5.0  # between two readings of a node's /proc figures
ANSWER = 0.5    # a request's bound: a frozen node's polls end here
ENGINE_POLL = 0.1

_GAUGE = re.compile(rb"^(relay_cluster_link_up|relay_cluster_fenced) (\S+)$", re.M)


class NodeWatch(threading.Thread):
    """Polls one node's /readyz and its two link gauges (/metrics); `serving` says whether its
    last poll found it ready, as a load balancer's health check would."""

    def __init__(self, node, history):
        super().__init__(name=f"watch-{node.node_name}", daemon=True)
        self.node, self.history = node, history
        self.halt = threading.Event()
        self.serving = False

    def poll(self) -> tuple:
        try:
            resp = http_request(self.node.admin_port, "GET", "/readyz", timeout=ANSWER)
        except OSError:
            return (False, "no answer", None, None)
        why = resp.body.decode(errors="replace").strip().replace("\n", "; ")
        link = fenced = None
        try:
            metrics = http_request(self.node.admin_port, "GET", "/metrics", timeout=ANSWER)
            gauges = {m.group(1): float(m.group(2)) for m in _GAUGE.finditer(metrics.body)}
            link = int(gauges.get(b"relay_cluster_link_up", -1))
            fenced = int(gauges.get(b"relay_cluster_fenced", -1))
        except OSError:
            pass
        return (resp.status == 200, why if resp.status != 200 else "", link, fenced)

    def run(self):
        last, prev_sent, figures_at = None, None, time.monotonic() + FIGURES_EVERY
        while not self.halt.is_set():
            sent = time.monotonic()
            if sent >= figures_at:
                figures_at = sent + FIGURES_EVERY
                self.figures()
            state = self.poll()
            answered = time.monotonic()
            self.serving = state[0]
            if state != last:
                ready, why, link, fenced = state
                self.history.emit("state", answered, name=self.node.node_name, sent=round(sent, 6),
                                  prev=None if prev_sent is None else round(prev_sent, 6),
                                  ready=ready, why=why, link=link, fenced=fenced)
                last = state
            prev_sent = sent
            self.halt.wait(max(0.0, sent + POLL - time.monotonic()))

    def figures(self):
        """The node's resident memory and descriptors now, as the trend between start and end."""
        try:
            rss, fds = proc_figures(self.node.pid)
        except (OSError, AttributeError):  # it ended (a kill)
            return
        self.history.emit("proc", time.monotonic(), name=self.node.node_name, phase="during", rss_kib=rss, fds=fds)

    def stop(self):
        self.halt.set()
        self.join(5)


class EngineWatch(threading.Thread):
    """The node names in the engine's /connz (each node's link carries its name)."""

    def __init__(self, engine, history):
        super().__init__(name="watch-engine", daemon=True)
        self.engine, self.history = engine, history
        self.halt = threading.Event()

    def run(self):
        last = None
        while not self.halt.is_set():
            sent = time.monotonic()
            try:
                resp = http_request(self.engine.http_port, "GET", "/connz", timeout=ANSWER)
                names = sorted(c.get("name", "") for c in json.loads(resp.body).get("connections", []))
            except (OSError, ValueError):
                names = None  # paused or down: nothing learnt
            if names is not None and names != last:
                self.history.emit("engine", time.monotonic(), names=names)
                last = names
            self.halt.wait(max(0.0, sent + ENGINE_POLL - time.monotonic()))

    def stop(self):
        self.halt.set()
        self.join(5)
