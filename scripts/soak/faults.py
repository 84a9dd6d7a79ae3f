"""The soak's faults: which, when, and doing them.

Kinds (durations from the cluster timings, so that each stays on its side of the bound it
tests):
  kill          kill -9 of a node without game servers; a new node takes its slot a second later
  freeze        SIGSTOP of such a node for dead_after + 2 s: its peers give it up, then it wakes
  pause_short   SIGSTOP of the engine for 0.5 s (at most half of fence_after): no fence
  pause_long    SIGSTOP of the engine for 3 s (at least fence_after + 2 s): every node fences
  restart       the engine stopped, then started on its ports and store fence_after + 1 s later
  blip          one node's link cut by its link proxy for 0.3 s, shorter than fence_after

The schedule: with room enough (the 10-minute run), one fault every 60-90 s, the first 30 s in;
otherwise (the 2-minute run) a denser one where each fault waits only for the one before to
settle. Either way the kinds come in rounds, every kind once a round in an order drawn from the
seed, and the load runs on for the last fault's whole aftermath.
"""

import os
import random
import signal
import threading
import time
from dataclasses import dataclass

KINDS = ("kill", "freeze", "pause_short", "pause_long", "restart", "blip")
TAIL = 5.0  # the load goes on this long after the last fault has settled


def durations(t: dict) -> dict:
    """How long each kind lasts, from the cluster timings `t`."""
    return {"kill": 0.0, "freeze": t["dead_after"] + 2, "pause_short": min(0.5, t["fence_after"] / 2),
            "pause_long": max(3.0, t["fence_after"] + 2), "restart": t["fence_after"] + 1, "blip": 0.3}


def settle(kind: str, t: dict) -> float:
    """From a fault's start until what it caused is over: its duration, the pages it closed
    coming back after dead_after + 2 s, their reconnection and notices (3 s), and for a fault of
    the engine the nodes' return to readiness (5 s at most)."""
    d = durations(t)[kind]
    if kind in ("pause_short", "blip"):
        return d + 3
    engine = 5 if kind in ("pause_long", "restart") else 1
    return d + engine + t["dead_after"] + 2 + 3


@dataclass(frozen=True)
class Fault:
    at: float     # seconds after the load's start
    kind: str


def shortest(timings: dict) -> float:
    """The shortest load that holds every kind once (the dense schedule at its tightest)."""
    return 8 + sum(settle(k, timings) + 2 for k in KINDS) + TAIL


def schedule(seconds: float, seed: int, timings: dict) -> list[Fault]:
    """Raises ValueError when `seconds` cannot hold every kind once."""
    if seconds < shortest(timings):
        raise ValueError(f"a load of {seconds:g} s cannot hold every kind of fault with these timings: "
                         f"it needs {shortest(timings):.0f} s")
    rng = random.Random(seed)
    order = []
    for _ in range(int(seconds // 60) // len(KINDS) + 1):  # every kind once, then again, each round shuffled
        rnd = list(KINDS)
        rng.shuffle(rnd)
        order += rnd
    roomy = 30 + 5 * 90 + max(settle(k, timings) for k in KINDS) + TAIL <= seconds
    faults, at, i = [], 30.0 if roomy else 8.0, 0
    while True:
        kind = order[i % len(order)]
        if at + settle(kind, timings) + TAIL > seconds:
            break
        faults.append(Fault(round(at, 3), kind))
        at += rng.uniform(60, 90) if roomy else settle(kind, timings) + rng.uniform(0, 2)
        i += 1
    return faults


class Runner(threading.Thread):
    """Does the faults of a schedule at their times, writing each one's start and end."""

    def __init__(self, faults: list[Fault], start: float, cluster, history, timings: dict, seed: int):
        super().__init__(name="faults", daemon=True)
        self.faults, self.start_at, self.cluster, self.history = faults, start, cluster, history
        self.timings = timings
        self.d = durations(timings)
        self.rng = random.Random(seed + 1)
        self.halt = threading.Event()
        self.error: BaseException | None = None

    def run(self):
        try:
            for f in self.faults:
                if self.halt.wait(max(0.0, self.start_at + f.at - time.monotonic())):
                    return
                getattr(self, f.kind)()
        except BaseException as e:  # noqa: BLE001 - the driver reports it and stops the soak
            self.error = e

    def mark(self, kind: str, phase: str, t: float | None = None, **fields):
        self.history.emit("fault", time.monotonic() if t is None else t, kind=kind, phase=phase, **fields)

    # ---- the kinds
    def kill(self):
        slot = self.rng.choice(self.cluster.plain_slots())
        node = self.cluster.nodes.by_slot[slot]
        pid = node.pid
        self.cluster.forget(node)
        t = time.monotonic()
        self.cluster.nodes.kill(node)
        self.mark("kill", "start", t, target=node.node_name)
        self.mark("kill", "end", t, target=node.node_name)
        self.cluster.nodes.reap(node)
        self.history.emit("node", time.monotonic(), name=node.node_name, slot=slot, pid=pid, what="killed")
        time.sleep(1)
        self.cluster.start_node(slot)

    def freeze(self):
        node = self.cluster.nodes.by_slot[self.rng.choice(self.cluster.plain_slots())]
        t = time.monotonic()
        os.kill(node.pid, signal.SIGSTOP)
        self.mark("freeze", "start", t, target=node.node_name)
        self.halt.wait(self.d["freeze"])
        t = time.monotonic()
        os.kill(node.pid, signal.SIGCONT)
        self.mark("freeze", "end", t, target=node.node_name)

    def _pause(self, kind: str):
        engine = self.cluster.engine
        t = time.monotonic()
        engine.pause()
        self.mark(kind, "start", t)
        self.halt.wait(self.d[kind])
        t = time.monotonic()
        engine.resume()
        self.mark(kind, "end", t)

    def pause_short(self):
        self._pause("pause_short")

    def pause_long(self):
        self._pause("pause_long")

    def restart(self):
        engine = self.cluster.engine
        t = time.monotonic()
        self.mark("restart", "start", t)
        engine.stop()
        self.halt.wait(max(0.0, t + self.d["restart"] - time.monotonic()))
        engine.start()
        self.mark("restart", "end")  # the engine answers its health check again

    def blip(self):
        slot = self.rng.choice(sorted(self.cluster.nodes.by_slot))
        node = self.cluster.nodes.by_slot[slot]
        t0, t1 = self.cluster.proxies.cut(slot, self.d["blip"])
        self.mark("blip", "start", t0, target=node.node_name)
        self.mark("blip", "end", t1, target=node.node_name)
