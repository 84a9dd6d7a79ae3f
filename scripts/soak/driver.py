"""The fault soak of a cluster: starts FerretDB, one engine, a link proxy per node and the nodes
on 127.0.0.1, connects "proxy-1" (node 1), "lobby-1" (node 2) and the pages (placed at random),
sends numbered frames while pages move and faults strike, and records it all in
OUT/history.jsonl for checker.py. scripts/soak.sh runs it, then the checker.

The links are TLS with the relay's user, as deployed: the engine verifies the nodes'
certificates, and a throwaway CA, certificates and passwords are made for the run in
OUT/engine-tls. --plain runs them in plain text to an open engine instead.

    driver.py --out DIR [--nodes 3] [--minutes 10] [--seed S] [--pages 400] [--rate 2000]
              [--set cluster_key=seconds ...] [--plain]
"""

import argparse
import faulthandler
import random
import signal
import sys
import threading
import time
from pathlib import Path

import soakpaths  # noqa: F401  (the import path)
import faults
from history import History
from procs import Engine, FerretDB, LinkProxies, Nodes, PidFile, make_secrets, proc_figures, stop_quietly
from traffic import Traffic
from watch import EngineWatch, NodeWatch

from harness import http_request, seed_session  # noqa: E402

# The README's defaults: what a deployment runs unless it says otherwise.
TIMINGS = {"link_ping": 1.0, "heartbeat": 0.5, "fence_after": 1.0, "dead_after": 6.0, "probe_timeout": 1.0}
DRAIN = 3.0      # after the last frame: what is in flight lands, bounces come back
NOTICES = 2.0    # after the pages' own closes: their notices reach the proxy
SETTLE = 2.0     # after the last connection closed, before the nodes' figures are read
MOVE_EVERY = (0.8, 1.2)


class Cluster:
    """The engine, the link proxies, the nodes and a watcher for each."""

    def __init__(self, history, engine, proxies, nodes):
        self.history, self.engine, self.proxies, self.nodes = history, engine, proxies, nodes
        self.watches: dict[str, NodeWatch] = {}
        self.lock = threading.Lock()

    def start_node(self, slot: int):
        b = self.nodes.start_in(slot)
        self.history.emit("node", time.monotonic(), name=b.node_name, slot=slot, pid=b.pid, what="ready",
                          web=b.web_port, mc=b.mc_port, admin=b.admin_port)
        w = NodeWatch(b, self.history)
        with self.lock:
            self.watches[b.node_name] = w
        w.start()
        self.sample(b, "joined")
        return b

    def forget(self, b):
        """Stops watching a node about to be killed."""
        with self.lock:
            w = self.watches.pop(b.node_name, None)
        if w is not None:
            w.stop()

    def serving(self) -> list:
        """The nodes a load balancer would send new connections to: ready at their last poll."""
        with self.lock:
            ready = {name for name, w in self.watches.items() if w.serving}
        return [b for b in self.nodes.by_slot.values() if b.node_name in ready]

    def plain_slots(self) -> list[int]:
        """Slots of nodes without game servers (node 1 holds proxy-1, node 2 lobby-1)."""
        return sorted(s for s in self.nodes.by_slot if s >= 3)

    def sample(self, b, phase: str):
        """The node's /proc figures, and beside them the crossing sends it holds without an
        outcome (what stays there is memory that does not come back)."""
        rss, fds = proc_figures(b.pid)
        self.history.emit("proc", time.monotonic(), name=b.node_name, phase=phase, rss_kib=rss, fds=fds,
                          unresolved=gauge(b, "relay_cluster_unresolved"))

    def stop_watches(self):
        with self.lock:
            watches, self.watches = list(self.watches.values()), {}
        for w in watches:
            w.stop()


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True, type=Path)
    p.add_argument("--nodes", type=int, default=3)
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--pages", type=int, default=400)
    p.add_argument("--rate", type=float, default=2000, help="numbered frames a second, all streams together")
    p.add_argument("--set", action="append", default=[], metavar="KEY=SECONDS",
                   help="a cluster timing other than the README's default (link_ping, heartbeat, fence_after, "
                        "dead_after, probe_timeout)")
    p.add_argument("--plain", action="store_true",
                   help="links in plain text to an engine without TLS or accounts")
    a = p.parse_args(argv)
    if a.nodes < 3:
        p.error("--nodes: at least 3 (proxy-1 on node 1, lobby-1 on node 2, and a node without game servers "
                "for the kill and the freeze)")
    if a.pages < 2 or a.pages % 2:
        p.error("--pages: an even number (a voice and a mobile page per player)")
    a.timings = dict(TIMINGS)
    for item in a.set:
        key, sep, value = item.partition("=")
        if not sep or key not in TIMINGS:
            p.error(f"--set {item}: one of {', '.join(TIMINGS)}, as KEY=SECONDS")
        a.timings[key] = float(value)
    if a.seed is None:
        a.seed = random.randrange(1 << 31)
    return a


def main(argv) -> int:
    a = parse(argv)
    faulthandler.register(signal.SIGUSR1, all_threads=True)  # kill -USR1: every thread's stack
    a.out.mkdir(parents=True, exist_ok=True)
    history = History(a.out / "history.jsonl")
    pids = PidFile(a.out / "pids")
    duration = a.minutes * 60
    try:
        plan = faults.schedule(duration, a.seed, a.timings)
    except ValueError as e:
        print(f"soak: --minutes {a.minutes:g}: {e}", file=sys.stderr)
        return 2
    link = "plain" if a.plain else "tls"
    history.emit("config", time.monotonic(), nodes=a.nodes, pages=a.pages, rate=a.rate, seed=a.seed,
                 minutes=a.minutes, timings=a.timings, durations=faults.durations(a.timings),
                 schedule=[[f.at, f.kind] for f in plan], link=link)
    print(f"soak: seed {a.seed}, {a.nodes} nodes, {a.pages} pages, {a.rate:g} frames/s, {a.minutes:g} min, "
          f"{'plain links' if a.plain else 'TLS links with the relay user'}; "
          f"timings {a.timings}; faults: " + ", ".join(f"{f.kind}@{f.at:.0f}s" for f in plan), flush=True)

    def stop_on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, stop_on_signal)
    stops = []   # (what, stop), run in reverse at the end whatever happened
    status = 0
    try:
        ferret = FerretDB(a.out / "ferretdb", pids)
        stops.append(("FerretDB", ferret.stop))
        ferret.start()
        client, players = ferret.players()
        stops.append(("the store client", client.close))
        sessions = [seed_session(players, voice=True, mobile=True) for _ in range(a.pages // 2)]

        (a.out / "engine").mkdir(exist_ok=True)
        engine = Engine(a.out / "engine", pids, tls=None if a.plain else make_secrets(a.out / "engine-tls"))
        stops.append(("the engine", engine.stop))
        engine.start()
        proxies = LinkProxies(engine.port, engine.tls is not None, pids)
        stops.append(("the link proxies", proxies.stop))
        (a.out / "nodes").mkdir(exist_ok=True)
        nodes = Nodes(a.out / "nodes", ferret, engine, proxies, a.timings, pids)
        stops.append(("the nodes", lambda: report(history, nodes.stop_all())))
        cluster = Cluster(history, engine, proxies, nodes)
        stops.append(("the watchers", cluster.stop_watches))
        for slot in range(1, a.nodes + 1):
            cluster.start_node(slot)
        engine_watch = EngineWatch(engine, history)
        engine_watch.start()
        stops.append(("the engine's watcher", engine_watch.stop))

        traffic = Traffic(history, cluster.serving, sessions, a.rate, a.seed, a.timings["dead_after"])
        stops.append(("the traffic", traffic.stop))
        rng = random.Random(a.seed + 2)
        first = list(nodes.by_slot.values())
        traffic.loading = True
        homes = {"proxy-1": nodes.by_slot[1], "lobby-1": nodes.by_slot[2]}
        # A first round of every connection, closed again, before the nodes' figures are read:
        # what a node makes once, on its first load (I/O contexts of its blocking lanes, the
        # store's pool), is then in the start as in the end.
        traffic.connect_all(lambda key: rng.choice(first), homes)
        traffic.close_pages()
        traffic.close_game_servers()
        time.sleep(SETTLE)
        for b in first:
            cluster.sample(b, "start")
        traffic.connect_all(lambda key: rng.choice(first), homes)
        time.sleep(0.5)  # the last subscriptions reach the engine
        print(f"soak: {len(traffic.open_conns())} connections open; load for {a.minutes:g} min", flush=True)

        start = time.monotonic()
        history.emit("load", start, phase="start")
        runner = faults.Runner(plan, start, cluster, history, a.timings, a.seed)
        runner.start()
        halt_moves = threading.Event()
        mover = threading.Thread(target=move_loop, args=(traffic, halt_moves, rng), name="mover", daemon=True)
        mover.start()
        try:
            traffic.send_loop(start + duration)
        finally:
            history.emit("load", time.monotonic(), phase="end")
            halt_moves.set()
            mover.join(5)
            runner.halt.set()
            runner.join(30)
        if runner.error is not None:
            raise RuntimeError(f"a fault could not be done: {runner.error!r}")
        traffic.loading = False

        time.sleep(DRAIN)
        traffic.close_pages()
        time.sleep(NOTICES)
        traffic.close_game_servers()
        time.sleep(SETTLE)
        for b in nodes.by_slot.values():
            cluster.sample(b, "end")
    except KeyboardInterrupt as e:
        print(f"soak: interrupted ({e}); stopping everything", file=sys.stderr)
        status = 130
    except Exception as e:  # the run itself failed: say so, stop everything, and fail
        print(f"soak: {type(e).__name__}: {e}", file=sys.stderr)
        status = 2
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # a second signal must not cut the stops short
        for what, stop in reversed(stops):
            stop_quietly(what, stop)
        history.close()
    return status


def gauge(b, name: str):
    """One gauge of the node's /metrics, or None when it does not answer."""
    try:
        body = http_request(b.admin_port, "GET", "/metrics", timeout=2).body.decode()
    except OSError:
        return None
    for line in body.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


def move_loop(traffic, halt: threading.Event, rng: random.Random):
    while not halt.wait(rng.uniform(*MOVE_EVERY)):
        traffic.move_one()


def report(history, problems: list[str]):
    """What went wrong with a node at its stop (it had crashed, its log held a secret): the
    checker fails the run on any."""
    for p in problems:
        print(f"soak: {p}", file=sys.stderr)
        history.emit("problem", time.monotonic(), what=p)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
