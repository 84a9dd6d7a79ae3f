"""A soak's history (history.py's lines) read into what the checker asks of it: connections and
their lives, each key's presence, the faults and the windows they open, the nodes' states.

Times are the soak's time.monotonic(). A connection is "live" from its attachment (its first
request answered) until the first of: its close, its node's death (kill -9), the start of its
node's freeze. Every window is a closed interval [start, end].
"""

import json
from dataclasses import dataclass, field

INF = float("inf")
FENCE_CLOSES = 2.0  # a fence's closes are all seen within this of the poll that saw it fenced


@dataclass
class Conn:
    id: int
    key: str
    role: str
    node: str
    why: str
    t0: float          # the attempt began
    t_open: float      # attached
    t_close: float = INF
    code: int | None = None
    by: str | None = None
    end: float = INF   # end of its life as the cluster sees it (see the module's note)
    replaced_at: float = INF  # when a newer connection of its key was attached while it was live
    fenced_at: float = INF    # closed by its node's fence: when the node stopped writing to it, at the latest

    @property
    def hold_end(self) -> float:
        """Until when it held its key: its end, or its replacement."""
        return min(self.end, self.replaced_at)


@dataclass
class Fault:
    kind: str
    start: float
    end: float
    target: str | None = None


@dataclass
class State:
    t: float           # the answer of the poll that saw it
    sent: float        # that poll was sent
    prev: float | None  # the poll before, the last to see the previous state, was sent
    ready: bool
    why: str
    link: int | None
    fenced: int | None


@dataclass
class Model:
    timings: dict = field(default_factory=dict)
    config: dict = field(default_factory=dict)
    load_start: float = 0.0
    load_end: float = INF
    end: float = 0.0                      # the last event's time
    streams: dict = field(default_factory=dict)   # s -> (kind, src, dst)
    conns: dict = field(default_factory=dict)     # c -> Conn
    by_key: dict = field(default_factory=dict)    # key -> [Conn] by t_open
    tx: dict = field(default_factory=dict)        # (s, q) -> (t, c)
    rx: dict = field(default_factory=dict)        # (s, q) -> [(t, c, line)]
    bounces: dict = field(default_factory=dict)   # (s, q) -> [(t, c, line)]
    notices: dict = field(default_factory=dict)   # key -> [(t, c, line)]
    odd: list = field(default_factory=list)
    problems: list = field(default_factory=list)
    soak_errors: list = field(default_factory=list)   # the soak's own faults: its record is not whole
    faults: list = field(default_factory=list)    # [Fault] by start
    node_ready: dict = field(default_factory=dict)  # name -> when it was first ready
    killed: dict = field(default_factory=dict)    # name -> kill time
    frozen: dict = field(default_factory=dict)    # name -> [(start, end)]
    states: dict = field(default_factory=dict)    # name -> [State]
    engine: list = field(default_factory=list)    # [(t, names)]
    procs: dict = field(default_factory=dict)     # name -> {phase: (rss_kib, fds, unresolved sends)}
    trend: dict = field(default_factory=dict)     # name -> [(t, rss_kib, fds)] during the run
    outages: dict = field(default_factory=dict)   # name -> [(start, end)]
    cuts: dict = field(default_factory=dict)      # frozen name -> [engine cut time or None]


def read(lines) -> Model:
    """The model of a history given as its lines (text or parsed dicts)."""
    m = Model()
    opens, closes, fault_marks = {}, {}, []
    for i, line in enumerate(lines):
        e = json.loads(line) if isinstance(line, str) else line
        ev, t = e["ev"], e["t"]
        m.end = max(m.end, t)
        if ev == "tx":
            m.tx[(e["s"], e["q"])] = (t, e["c"])
        elif ev == "rx":
            m.rx.setdefault((e["s"], e["q"]), []).append((t, e["c"], i))
        elif ev == "bounce":
            m.bounces.setdefault((e["s"], e["q"]), []).append((t, e["c"], i))
        elif ev == "notice":
            m.notices.setdefault(e["key"], []).append((t, e["c"], i))
        elif ev == "open":
            opens[e["c"]] = e
        elif ev == "close":
            closes[e["c"]] = e
        elif ev == "stream":
            m.streams[e["s"]] = (e["kind"], e["src"], e["dst"])
        elif ev == "state":
            m.states.setdefault(e["name"], []).append(
                State(t, e["sent"], e["prev"], e["ready"], e["why"], e.get("link"), e.get("fenced")))
        elif ev == "fault":
            fault_marks.append(e)
        elif ev == "node":
            if e["what"] == "ready":
                m.node_ready.setdefault(e["name"], t)
        elif ev == "proc":
            if e["phase"] == "during":
                m.trend.setdefault(e["name"], []).append((t, e["rss_kib"], e["fds"]))
            else:
                m.procs.setdefault(e["name"], {})[e["phase"]] = (e["rss_kib"], e["fds"], e.get("unresolved"))
        elif ev == "engine":
            m.engine.append((t, set(e["names"])))
        elif ev == "load":
            if e["phase"] == "start":
                m.load_start = t
            else:
                m.load_end = t
        elif ev == "config":
            m.config = e
            m.timings = e["timings"]
        elif ev == "odd":
            m.odd.append(e)
        elif ev == "problem":
            m.problems.append(e["what"])
        elif ev == "soak_error":
            m.soak_errors.append(f"{e['where']}: {e['error']}")
    _faults(m, fault_marks)
    _conns(m, opens, closes)
    _outages(m)
    return m


def _faults(m: Model, marks: list):
    started = {}
    for e in marks:
        k = (e["kind"], e.get("target"))
        if e["phase"] == "start":
            started[k] = e["t"]
        else:
            m.faults.append(Fault(e["kind"], started.pop(k, e["t"]), e["t"], e.get("target")))
    for (kind, target), t in started.items():  # a fault the run ended in
        m.faults.append(Fault(kind, t, m.end, target))
    m.faults.sort(key=lambda f: f.start)
    for f in m.faults:
        if f.kind == "kill":
            m.killed[f.target] = f.start
        elif f.kind == "freeze":
            m.frozen.setdefault(f.target, []).append((f.start, f.end))
            m.cuts.setdefault(f.target, []).append(_engine_cut(m, f))


def _engine_cut(m: Model, f: Fault) -> float | None:
    """When the engine had cut a frozen node: the first listing after the freeze's start without
    it (an upper bound: the cut came between the listing before and this one)."""
    for t, names in m.engine:
        if f.start <= t <= f.end and not any(n.rpartition("-")[0] == f.target for n in names):
            return t
    return None


def _conns(m: Model, opens: dict, closes: dict):
    for c, e in opens.items():
        conn = Conn(c, e["key"], e["role"], e["node"], e["why"], e["t0"], e["t"])
        if c in closes:
            conn.t_close, conn.code, conn.by = closes[c]["t"], closes[c]["code"], closes[c]["by"]
        conn.end = conn.t_close
        if conn.node in m.killed and m.killed[conn.node] >= conn.t_open:
            conn.end = min(conn.end, m.killed[conn.node])
        for start, _ in m.frozen.get(conn.node, []):
            if conn.t_open <= start < conn.end:
                conn.end = start
        m.conns[c] = conn
        m.by_key.setdefault(conn.key, []).append(conn)
    for conn in m.conns.values():
        conn.fenced_at = _fence_before(m, conn)
    for conns in m.by_key.values():
        conns.sort(key=lambda x: x.t_open)
        for o in conns:
            # A takeover: a newer connection of the key was attached while this one was live.
            newer = [n.t_open for n in conns if o.t_open < n.t_open < o.end]
            if newer:
                o.replaced_at = min(newer)


def _fence_before(m: Model, conn: Conn) -> float:
    """For a connection its node closed with 1001 as it fenced: when the fence began at the
    latest, the answer of the first poll that saw the node fenced. The node stops writing to
    every connection there and then; the soak sees the close frames of hundreds of them later."""
    if conn.by != "backend" or conn.code != 1001:
        return INF
    before = None
    for st in m.states.get(conn.node, []):
        if st.fenced == 1 and (before is None or before.fenced != 1) and st.prev is not None \
                and conn.t_open < st.prev <= conn.t_close <= st.t + FENCE_CLOSES:
            return min(st.t, conn.t_close)
        before = st
    return INF


def _outages(m: Model):
    """Per node, the spans in which its link carried nothing: the engine's pauses and restarts
    (for every node), a blip of its own, and every span its link gauge said down (from the last
    poll that saw it up to the first that saw it back)."""
    names = set(m.node_ready) | set(m.states)
    for name in names:
        spans = []
        for f in m.faults:
            if f.kind in ("pause_short", "pause_long", "restart") or (f.kind == "blip" and f.target == name):
                spans.append((f.start, f.end))
        down_since = None
        for s in m.states.get(name, []):
            if s.link == 0 and down_since is None:
                down_since = s.prev if s.prev is not None else s.sent
            elif s.link == 1 and down_since is not None:
                spans.append((down_since, s.t))
                down_since = None
        if down_since is not None:
            spans.append((down_since, m.end))
        m.outages[name] = sorted(spans)


# ---------------------------------------------------------------- questions

def live_conn(m: Model, key: str, t: float) -> Conn | None:
    """The newest connection of `key` live at `t`."""
    best = None
    for c in m.by_key.get(key, ()):
        if c.t_open > t:
            break
        if t < c.end:
            best = c
    return best


def last_conn(m: Model, key: str, t: float) -> Conn | None:
    """The newest connection of `key` attached by `t`, live or not."""
    best = None
    for c in m.by_key.get(key, ()):
        if c.t_open > t:
            break
        best = c
    return best


def solid_conn(m: Model, key: str, t: float, rtt: float, inflight: float) -> Conn | None:
    """A connection of `key` attached at least `rtt` before `t` (its subscription has reached
    the engine) and holding it until `inflight` after it: a frame sent at `t` must find it. One
    that a newer connection took over holds nothing from then on, even while it stays open."""
    for c in m.by_key.get(key, ()):
        if c.t_open + rtt <= t and c.hold_end >= t + inflight:
            return c
    return None


def in_spans(spans, t: float, before: float = 0.0, after: float = 0.0) -> bool:
    return any(s - before <= t <= e + after for s, e in spans)


def replacement_spans(m: Model, key: str, rtt: float) -> list:
    """A key's takeovers, the windows in which both connections may take part: from `rtt`
    before the newer connection's attempt began until one round trip of the engine after it
    was attached. A round trip cannot end while the link of either node is out: a window that
    meets an outage of the older or the newer connection's node lasts until `rtt` after it."""
    out = []
    conns = m.by_key.get(key, ())
    for c in conns:
        older = [o for o in conns if o is not c and o.t_open < c.t_open and o.end > c.t0]
        if not older:
            continue
        start, end = c.t0 - rtt, c.t_open + rtt
        spans = [s for n in {c.node, *(o.node for o in older)} for s in m.outages.get(n, [])]
        grown = True
        while grown:
            grown = False
            for s, e in spans:
                if s <= end and e >= start and e + rtt > end:
                    end, grown = e + rtt, True
        out.append((start, end))
    return out

