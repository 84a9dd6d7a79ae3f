"""Judges a soak's history (history.jsonl) against the README's "Running several nodes": its
failure table and its Limits. Prints one row per fault window and a total, then every broken
promise with examples, then each node's resident memory and descriptors. Exit status: 0 when
every promise held, 1 when any was broken, 2 when the history cannot be read.

    checker.py HISTORY.jsonl

Rows. The first row runs from the load's start to the first fault, each fault's row from its
start to the next fault's (so it holds the fault's aftermath), and "end" holds the soak's own
closes after the load. A frame counts in the row its send falls in, an absence of a page in
the row it began in.

Margins (seconds), the only slack the rules allow, each kept small against the timings:
  INFLIGHT  a frame on its way (the soak's socket, a node, the engine) when something ends.
            On loopback a frame crosses in well under a millisecond (p99 0.3 ms); under the
            soak's own load its timestamps keep a p99 of 1-2 ms and a worst case of tens of ms
            (while hundreds of pages reconnect). The checker prints the latency it saw outside
            the fault windows, and warns when its tail comes near this.
  RTT       one round trip of the engine, the README's window for a takeover (both connections
            may receive a frame) and for a new subscription to be known: same reasoning.
A poll of a node's state brackets when it changed: after the last poll that saw the old
state was sent, before the first that saw the new one answered. A rule on a deadline is broken
only when a poll sent after the deadline still saw the old state.
"""

import bisect
import collections
import sys
from dataclasses import dataclass, field

from checkmodel import INF, in_spans, last_conn, live_conn, read, replacement_spans, solid_conn

INFLIGHT = 0.1
RTT = 0.1
FENCE_SLACK = 0.5      # fenced within fence_after + this of the engine's last answer
READY_WITHIN = 5.0     # ready again within this of the engine's return
WAKE_CLOSE = 1.5       # a woken node closes what it holds within this (its next heartbeat, then the closes)
NOTICE_WALK = 1.0      # after a death is declared: the obituary's walk of the roster and the notice's trip
RESOURCE_GROWTH = 0.10
EXAMPLES = 3


@dataclass
class Row:
    label: str
    start: float
    end: float
    c: collections.Counter = field(default_factory=collections.Counter)
    fence: list = field(default_factory=list)   # per node: seconds to fenced
    ready: list = field(default_factory=list)   # per node: seconds to ready again


class Checker:
    def __init__(self, m):
        self.m = m
        self.t = m.timings
        self.rows = self._rows()
        self.row_starts = [r.start for r in self.rows]
        self.fault_spans = [(f.start - INFLIGHT, f.end + 1) for f in m.faults]
        self.notice_of = {}   # key -> [(notice line, start of the absence it tells of)]
        self.broken = collections.defaultdict(list)   # rule -> examples (all counted)
        self.replace = {key: replacement_spans(m, key, RTT) for key in m.by_key}
        self.latency = []

    # ---------------------------------------------------------------- rows
    def _rows(self):
        m = self.m
        starts = [f for f in m.faults if f.start >= m.load_start]
        rows = [Row("before faults", m.load_start, starts[0].start if starts else m.load_end)]
        for i, f in enumerate(starts):
            end = starts[i + 1].start if i + 1 < len(starts) else m.load_end
            rows.append(Row(f"{f.kind}" + (f" {f.target}" if f.target else ""), f.start, end))
        rows.append(Row("end (own closes)", m.load_end, INF))
        return rows

    def row(self, t: float) -> Row:
        i = bisect.bisect_right(self.row_starts, t) - 1
        return self.rows[max(0, i)]

    def fail(self, rule: str, t: float, what: str):
        self.broken[rule].append(what)
        self.row(t).c["broken"] += 1

    def rel(self, t: float) -> str:
        return f"{t - self.m.load_start:.3f}s"

    # ---------------------------------------------------------------- windows
    def died(self, node: str):
        return self.m.killed.get(node)

    def woke(self, node: str):
        """Ends of the node's freezes longer than dead_after: after each, it must act as given up."""
        return [e for s, e in self.m.frozen.get(node, []) if e - s > self.t["dead_after"]]

    def woke_after(self, node: str, t: float, t_rx: float) -> list[float]:
        """The wakes past dead_after before a frame sent at `t` arrived at `t_rx`, but for the
        stop that caught the frame on its way (sent within INFLIGHT before it) and let it out
        within INFLIGHT of the wake: it had been handed to the node's socket writes before the
        stop, which the process finishes as it runs again, as the kernel sends what is in a
        socket's buffer. Anything that arrived during the sleep was sent after its start."""
        out = []
        for s, e in self.m.frozen.get(node, []):
            if e - s <= self.t["dead_after"] or not e < t_rx:
                continue
            if s - INFLIGHT <= t <= s and t_rx <= e + INFLIGHT:
                continue
            out.append(e)
        return out

    def outage(self, node: str | None, t: float, before=INFLIGHT, after=INFLIGHT) -> bool:
        return node is not None and in_spans(self.m.outages.get(node, []), t, before, after)

    def frozen_sending(self, node: str, t: float) -> bool:
        """A frame a frozen node's connection sent (or that was in its socket when it stopped):
        it is a frame at a node that died."""
        return any(s - INFLIGHT <= t for s, e in self.m.frozen.get(node, []))

    def frozen_receiving(self, node: str, t: float) -> bool:
        """A frame to a frozen node, sent before the engine had cut it: in flight to a node
        that died. After the cut its pages are away, and frames to them bounce."""
        for (s, e), cut in zip(self.m.frozen.get(node, []), self.m.cuts.get(node, [])):
            if s - INFLIGHT <= t <= (cut if cut is not None else e) + INFLIGHT:
                return True
        return False

    def why_loss_allowed(self, kind, t, sender, src, dst) -> str | None:
        """The README's reason a frame sent at `t` may be neither delivered nor bounced, or None.
          - the link blip and engine rows, and Limits: "a frame that crosses the engine while
            the link drops is lost": a crossing frame sent within INFLIGHT of an outage of the
            sender's or the destination's node;
          - the kill and freeze rows: frames in flight to a node that died, or at it;
          - a connection that ended with the frame (or its bounce) on its way, or just before
            it was sent (the sender's node may not have heard yet), as on one node;
          - Limits, a takeover: both connections of the key may take part for a round trip."""
        m = self.m
        dest = live_conn(m, dst, t)
        # Gone just before the send: the frame may have been routed to it all the same.
        went = live_conn(m, dst, t - INFLIGHT) if dest is None else None
        if went is not None:
            return "in flight when its destination went"
        # The key's newest connection is at a node that froze: the engine routes to it until it
        # cuts it, whether or not an older connection the newer one took over is still open.
        last = last_conn(m, dst, t)
        if last is not None and last is not dest and last.end < last.t_close \
                and (dest is None or dest.replaced_at <= t) and self.frozen_receiving(last.node, t):
            return "in flight to a frozen node"
        R = dest.node if dest is not None else None
        S = sender.node
        crossing = R is None or R != S
        if crossing and (self.outage(S, t) or self.outage(R, t)):
            return "in flight during a link drop"
        k = self.died(S)
        if k is not None and t >= k - INFLIGHT:
            return "sent at a node that died"
        if R is not None and (k := self.died(R)) is not None and k - INFLIGHT <= t <= k + INFLIGHT:
            return "in flight to a node that died"
        if self.frozen_sending(S, t):
            return "sent at a frozen node"
        if R is not None and self.frozen_receiving(R, t):
            return "in flight to a frozen node"
        # A fence stops its node's writes to every connection at once; the soak sees their closes later.
        if dest is not None and min(dest.end, dest.fenced_at) <= t + INFLIGHT:
            return "in flight when its destination closed"
        if min(sender.end, sender.fenced_at) <= t + INFLIGHT:
            return "in flight when its sender closed"
        if in_spans(self.replace.get(dst, []), t) or in_spans(self.replace.get(src, []), t):
            return "in a takeover's round trip"
        return None

    # ---------------------------------------------------------------- frames
    def frames(self):
        m = self.m
        for (s, q), (t, c_tx) in m.tx.items():
            kind, src, dst = m.streams[s]
            sender = m.conns.get(c_tx)
            r = self.row(t)
            r.c["sent"] += 1
            got = m.rx.get((s, q), [])
            back = m.bounces.get((s, q), [])
            if sender is None:
                self.fail("lost", t, f"frame {s}:{q} sent on connection {c_tx}, which never opened")
                continue
            if got:
                r.c["delivered"] += 1
                self.deliveries(s, q, t, kind, sender, src, dst, got, back)
            elif back:
                r.c["bounced"] += 1
                self.bounce(s, q, t, kind, sender, src, dst, back)
            elif dst == "proxy-1" and solid_conn(m, dst, t, RTT, INFLIGHT) is None:
                r.c["dropped"] += 1  # no proxy-1 registered: one node drops it too ("mc client nil")
            else:
                r.c["lost"] += 1
                why = self.why_loss_allowed(kind, t, sender, src, dst)
                if why is None:
                    dest = live_conn(m, dst, t)
                    self.fail("lost", t, f"{kind} frame {s}:{q} at {self.rel(t)} from connection {c_tx} "
                                         f"({src} on {sender.node}) to {dst} "
                                         + (f"(connection {dest.id} on {dest.node})" if dest else "(away)"))
                else:
                    r.c["lost in a fault window"] += 1
        self.orders()

    def deliveries(self, s, q, t, kind, sender, src, dst, got, back):
        m = self.m
        in_takeover = in_spans(self.replace.get(dst, []), t)
        if not in_takeover and not in_spans(self.fault_spans, t):
            self.latency += [t_rx - t for t_rx, _, _ in got]
        # Limits: at most once; during a takeover both connections may receive it.
        conns = [c for _, c, _ in got]
        if len(conns) > 1 or back:
            if len(set(conns)) < len(conns) or not in_takeover:
                self.fail("duplicated", t, f"{kind} frame {s}:{q} sent at {self.rel(t)} delivered "
                                           f"{len(got)} times (connections {conns})"
                                           + (" and bounced" if back else ""))
                self.row(t).c["duplicated"] += 1
        for t_rx, c_rx, line in got:
            receiver = m.conns.get(c_rx)
            if receiver is None:
                continue
            # Limits: after a takeover's round trip only the newer connection receives.
            if t_rx > receiver.replaced_at + RTT and t_rx > self.takeover_end(dst, receiver.replaced_at):
                self.late("after its move", t, f"{kind} frame {s}:{q} reached connection {c_rx} of {dst} "
                                               f"{t_rx - receiver.replaced_at:.3f}s after a newer one was attached")
            # The freeze row: a node woken past dead_after delivers and routes nothing more.
            for w in self.woke_after(receiver.node, t, t_rx):
                if receiver.t_open < w:
                    self.late("after a wake", t, f"{kind} frame {s}:{q} delivered by {receiver.node} "
                                                 f"{t_rx - w:.3f}s after it woke (connection {c_rx})")
            for w in self.woke_after(sender.node, t, t_rx):
                if sender.t_open < w:
                    self.late("after a wake", t, f"{kind} frame {s}:{q} from {sender.node}'s connection "
                                                 f"{sender.id} routed {t_rx - w:.3f}s after the node woke")
            # The blip row: none delivered late: nothing sent before a link drop arrives after it.
            for node in {sender.node, receiver.node}:
                for start, end in self.m.outages.get(node, []):
                    if t < start and t_rx > end + INFLIGHT:
                        self.late("after a link drop", t, f"{kind} frame {s}:{q} sent {start - t:.3f}s before "
                                                          f"{node}'s link went, delivered {t_rx - end:.3f}s "
                                                          "after it was back")
            # One node sends a page's notice after its last frame: once the notice of an absence
            # has come, the proxy hears nothing from a connection the page had before it.
            if kind == "pg":
                for line_n, gone_at in self.notice_of.get(src, []):
                    if sender.t_open < gone_at and line_n < line:
                        self.late("after its notice", t, f"pg frame {s}:{q} of {src} (connection {sender.id}) "
                                                         f"reached the proxy after the notice of its absence "
                                                         f"from {self.rel(gone_at)}")
                        break

    def takeover_end(self, key: str, attached: float) -> float:
        """The end of the takeover window of `key` that holds the moment `attached`."""
        return max((e for s, e in self.replace.get(key, []) if s <= attached <= e), default=attached + RTT)

    def late(self, rule: str, t: float, what: str):
        self.row(t).c["late"] += 1
        self.fail(f"delivered {rule}", t, what)

    def bounce(self, s, q, t, kind, sender, src, dst, back):
        """One node bounces a frame only for a destination that is not connected: a bounce for
        a page attached well before the send and live well after it is wrong."""
        dest = solid_conn(self.m, dst, t, RTT, INFLIGHT)
        if dest is None or self.why_loss_allowed(kind, t, sender, src, dst) is not None:
            for t_b, c_b, _ in back:
                for w in self.woke(sender.node):
                    if sender.t_open < w < t_b:
                        self.late("after a wake", t, f"bounce of {kind} frame {s}:{q} given by {sender.node} "
                                                     f"{t_b - w:.3f}s after it woke")
            return
        self.fail("bounced while its page was there", t,
                  f"{kind} frame {s}:{q} at {self.rel(t)} bounced though {dst} held connection {dest.id} on "
                  f"{dest.node} from {self.rel(dest.t_open)} to {self.rel(dest.end)}")
        self.row(t).c["bounced, page there"] += 1

    def orders(self):
        """Scale-out's order per connection: what one connection sends to one destination
        arrives in its order, and the answers about it come back in its order."""
        m = self.m
        seen = collections.defaultdict(lambda: -1)
        events = []
        for (s, q), got in m.rx.items():
            events += [(line, c_rx, s, q, "rx") for _, c_rx, line in got]
        for (s, q), back in m.bounces.items():
            events += [(line, c_b, s, q, "bounce") for _, c_b, line in back]
        events.sort()
        for line, c_rx, s, q, what in events:
            sent = m.tx.get((s, q))
            if sent is None:
                continue
            t, c_tx = sent
            k = (c_tx, c_rx, s, what)
            if q < seen[k]:
                _, src, dst = m.streams[s]
                if not (in_spans(self.replace.get(dst, []), t) or in_spans(self.replace.get(src, []), t)):
                    self.fail("reordered on one connection", t, f"{what} of frame {s}:{q} (sent at {self.rel(t)} "
                                                               f"on {c_tx}) after {s}:{seen[k]} on connection {c_rx}")
                    self.row(t).c["reordered"] += 1
            seen[k] = max(seen[k], q)
        for (s, q) in set(m.rx) | set(m.bounces):
            if (s, q) not in m.tx:
                self.fail("delivered without a send", m.load_start, f"frame {s}:{q} arrived but was never sent")

    # ---------------------------------------------------------------- notices
    def absences(self, key: str):
        """A page's spans without a live connection after the load began: (start, end, the
        connection that ended it)."""
        m = self.m
        conns = [c for c in m.by_key.get(key, []) if c.hold_end > m.load_start]
        out, covered, last = [], m.load_start, None
        for c in conns:
            if c.t_open > covered and last is not None:
                out.append((covered, c.t_open, last))
            if c.hold_end > covered or last is None:
                covered, last = max(covered, c.hold_end), c
        if last is not None and covered < m.end:
            out.append((covered, INF, last))
        return out

    def expected_notices(self, a: float, b: float, gone) -> tuple[int, int, str]:
        """(least, most, cause) for an absence from `a` to `b` that began with connection
        `gone` ending:
          - the soak's own close while the node is live: one node sends one notice;
          - its node killed or frozen: the kill row, "once, from a survivor after dead_after",
            and "a page that attached again on another node before then gets none". A survivor
            can speak from dead_after - heartbeat after the death (the last heartbeat may be that
            old) and must have by dead_after + heartbeat + NOTICE_WALK;
          - closed by its node (1001: a fence, a woken node): one notice once it has stayed away
            past dead_after, after an engine restart too: the proxy must hear of every page that
            stays away; back sooner, the README promises neither;
          - any other end (the stream broke): at most one."""
        t = self.t
        away = b - a
        dead, beat = t["dead_after"], t["heartbeat"]
        if gone.end < gone.t_close:  # its node died or froze before it closed
            if away > dead + beat + NOTICE_WALK:
                return 1, 1, "node died, stayed away"
            if away < dead - beat - INFLIGHT:
                return 0, 0, "node died, back in time"
            return 0, 1, "node died, back near dead_after"
        if gone.by == "soak":
            return 1, 1, "closed by the soak"
        if gone.code == 1001:
            if away > dead + beat + NOTICE_WALK:
                return 1, 1, "closed by its node, stayed away"
            return 0, 1, "closed by its node, back soon"
        return 0, 1, f"connection ended ({gone.code})"

    def notices(self):
        m = self.m
        for key, conns in m.by_key.items():
            if conns[0].role not in ("voice", "mobile"):
                continue
            heard = [(t, c, line) for t, c, line in m.notices.get(key, []) if t >= m.load_start]
            used = set()
            for a, b, gone in self.absences(key):
                least, most, cause = self.expected_notices(a, b, gone)
                if least and not self.proxy_during(a, b):
                    least = 0  # no proxy-1 at any time to hear it
                mine = [n for n in heard if a - INFLIGHT <= n[0] <= b + RTT and n[2] not in used]
                used |= {n[2] for n in mine}
                self.notice_of.setdefault(key, []).extend((n[2], a) for n in mine)
                r = self.row(a)
                r.c["notices expected"] += least
                r.c["notices received"] += len(mine)
                if len(mine) > 1:
                    r.c["notices duplicated"] += len(mine) - 1
                if len(mine) > most or len(mine) < least:
                    rule = "notice missing" if len(mine) < least else "notice duplicated or unexpected"
                    self.fail(rule, a, f"{key}: away from {self.rel(a)} for {b - a:.2f}s ({cause}, connection "
                                       f"{gone.id} on {gone.node}): {len(mine)} notices, expected {least}-{most}")
            for t, c, line in heard:
                if line not in used:
                    self.row(t).c["notices received"] += 1
                    self.fail("notice while its page was there", t,
                              f"{key}: notice at {self.rel(t)} while it was attached")

    def proxy_during(self, a: float, b: float) -> bool:
        return any(c.t_open < b and c.end > a for c in self.m.by_key.get("proxy-1", []))

    # ---------------------------------------------------------------- fences and readiness
    def fences(self):
        """The engine row: down longer than fence_after, every node fences (here: within
        fence_after + FENCE_SLACK of the engine's last answer, the fault's start) and is ready
        again when the link returns (within READY_WITHIN of the engine's return). The blip row
        and the others: a shorter outage, or a peer's death, fences nobody."""
        m = self.m
        fa = self.t["fence_after"]
        explained = []
        for f in m.faults:
            if f.kind not in ("pause_long", "restart") or f.end - f.start <= fa + FENCE_SLACK:
                continue
            explained.append((f.start, f.end + READY_WITHIN))
            r = self.row(f.start)
            for name in self.nodes_serving_at(f.start):
                states = [s for s in m.states.get(name, []) if s.t >= f.start]
                fenced = next((s for s in states if s.fenced == 1 and s.t <= f.end + READY_WITHIN), None)
                deadline = f.start + fa + FENCE_SLACK
                if fenced is None or (fenced.prev is not None and fenced.prev > deadline):
                    r.fence.append(None if fenced is None else fenced.t - f.start)
                    self.fail("fenced late or never", f.start,
                              f"{name}: {'never fenced' if fenced is None else f'fenced {fenced.t - f.start:.2f}s'} "
                              f"after the engine stopped answering (bound {fa + FENCE_SLACK:g}s)")
                else:
                    r.fence.append(fenced.t - f.start)
                back = self.ready_after(name, f.end)
                if back is None or (back.prev is not None and back.prev > f.end + READY_WITHIN):
                    r.ready.append(None if back is None else back.t - f.end)
                    self.fail("ready again late or never", f.end,
                              f"{name}: {'never ready' if back is None else f'ready {back.t - f.end:.2f}s'} after "
                              f"the engine's return (bound {READY_WITHIN:g}s)")
                else:
                    r.ready.append(max(0.0, back.t - f.end))
        for name, states in m.states.items():
            # A woken node may keep itself out of service a while (it closes everything anyway).
            woken = [(e, e + READY_WITHIN) for e in self.woke(name)]
            for s in states:
                if s.fenced == 1 and s.t >= m.load_start and not in_spans(explained + woken, s.t):
                    self.fail("fenced without a long outage", s.t, f"{name} fenced at {self.rel(s.t)}")
                    break

    def ready_after(self, name: str, t: float):
        """The state that shows the node ready at or after `t`: the first ready one after it, or
        the one in effect at `t` when that was ready already."""
        states = self.m.states.get(name, [])
        before = [s for s in states if s.t < t]
        if before and before[-1].ready:
            return before[-1]
        return next((s for s in states if s.t >= t and s.ready), None)

    def nodes_serving_at(self, t: float) -> list[str]:
        m = self.m
        out = []
        for name, ready in m.node_ready.items():
            k = m.killed.get(name)
            if ready < t and (k is None or k > t) and not any(s <= t <= e for s, e in m.frozen.get(name, [])):
                out.append(name)
        return out

    def closes(self):
        """A node closes a connection of the soak's only for a fault: its fence while the
        engine is out (the engine row), its wake past dead_after (the freeze row), its death. Any
        other close by the backend is one that one node would not make."""
        m = self.m
        engine = [(f.start, f.end + READY_WITHIN) for f in m.faults if f.kind in ("pause_long", "restart")]
        for c in m.conns.values():
            if c.by != "backend" or c.t_close == INF or c.t_close < m.load_start:
                continue
            k = m.killed.get(c.node)
            if k is not None and k <= c.t_close <= k + WAKE_CLOSE:
                continue
            if in_spans(engine, c.t_close) or any(e <= c.t_close <= e + WAKE_CLOSE for e in self.woke(c.node)):
                continue
            self.fail("closed by its node with no fault to explain it", c.t_close,
                      f"connection {c.id} ({c.key} on {c.node}) closed at {self.rel(c.t_close)} with {c.code}")

    def wakes(self):
        """The freeze row: woken past dead_after, a node closes every connection it still has."""
        m = self.m
        for name, spans in m.frozen.items():
            for s, e in spans:
                if e - s <= self.t["dead_after"]:
                    continue
                for c in m.conns.values():
                    if c.node == name and c.t_open < s and c.t_close > e:
                        if c.by != "backend" or c.t_close > e + WAKE_CLOSE:
                            self.fail("woken node kept a connection", e,
                                      f"{name}: connection {c.id} ({c.key}) still open "
                                      f"{min(c.t_close, m.end) - e:.2f}s after the wake")

    # ---------------------------------------------------------------- the rest
    def resources(self):
        """Once the load ends, each node's resident memory and descriptors are back within
        RESOURCE_GROWTH of their start. Both are read with no connection of the soak's open;
        "start" after a first round of every page connected and closed (what a node makes once,
        on its first load, is not growth). A node that joined during the run has no such start:
        its figures are shown, not judged."""
        for name, phases in self.m.procs.items():
            if "start" in phases and "end" in phases and self.m.node_ready.get(name, INF) < self.m.load_start:
                (rss0, fd0, _), (rss1, fd1, _) = phases["start"], phases["end"]
                for what, a, b in (("resident memory", rss0, rss1), ("descriptors", fd0, fd1)):
                    if b > a * (1 + RESOURCE_GROWTH):
                        self.fail("resources not back", self.m.load_end,
                                  f"{name}: {what} {a} at the start, {b} at the end (+{(b / a - 1) * 100:.0f} %)")

    def others(self):
        for e in self.m.odd:
            self.fail("unexpected frame", e["t"], f"connection {e['c']} got {e['hex']}")
        for p in self.m.problems:
            self.fail("node problem", self.m.load_end, p)
        for e in self.m.soak_errors:
            self.fail("the soak's own error (its record is not whole)", self.m.load_end, e)

    def run(self):
        self.notices()   # first: the frames' order rule asks which absence each notice told of
        self.frames()
        self.fences()
        self.wakes()
        self.closes()
        self.resources()
        self.others()
        return self


# ---------------------------------------------------------------- the report

COLUMNS = [("sent", "sent"), ("deliv", "delivered"), ("bounce", "bounced"), ("drop", "dropped"),
           ("lost", "lost"), ("lost!", None), ("dup", "duplicated"), ("reord", "reordered"), ("late", "late"),
           ("bnc!", "bounced, page there"), ("ntc exp/got/dup", None), ("fenced s", None), ("ready s", None)]


def span(values) -> str:
    if not values:
        return "-"
    if any(v is None for v in values):
        return f"{sum(v is None for v in values)} never"
    return f"{min(values):.1f}-{max(values):.1f}" if len(values) > 1 else f"{values[0]:.1f}"


def cells(r: Row) -> list[str]:
    c = r.c
    out = []
    for head, name in COLUMNS:
        if name is not None:
            out.append(str(c[name]))
        elif head == "lost!":
            out.append(str(c["lost"] - c["lost in a fault window"]))
        elif head.startswith("ntc"):
            out.append(f"{c['notices expected']}/{c['notices received']}/{c['notices duplicated']}")
        elif head == "fenced s":
            out.append(span(r.fence))
        else:
            out.append(span(r.ready))
    return out


def trend(m, name: str) -> str:
    """Resident memory (MiB) at each row's start and at its peak during the load: a leak grows
    from row to row, a peak the allocator keeps does not."""
    samples = [(t, rss) for t, rss, _ in m.trend.get(name, []) if m.load_start <= t <= m.load_end]
    if not samples:
        return ""
    marks = [f.start for f in m.faults if f.start >= m.load_start] + [m.load_end]
    at = [next((rss for t, rss in samples if t >= mark), samples[-1][1]) for mark in marks]
    return f"rss MiB at each fault: {' '.join(f'{r / 1024:.1f}' for r in at)}; peak {max(r for _, r in samples) / 1024:.1f}"


def report(ch: Checker, out=sys.stdout):
    m = ch.m
    t = m.timings
    # Records made before the links could be TLS name no link: theirs were plain.
    print(f"links: {m.config.get('link', 'plain')}; "
          f"timings: {', '.join(f'{k} {v:g}' for k, v in t.items())}; margins: in flight {INFLIGHT:g} s, "
          f"round trip {RTT:g} s", file=out)
    total = Row("total", 0, 0)
    for r in ch.rows:
        total.c.update(r.c)
        total.fence += r.fence
        total.ready += r.ready
    table = [["window", "from s"] + [h for h, _ in COLUMNS]]
    for r in ch.rows + [total]:
        start = "" if r is total or r.start == INF else f"{r.start - m.load_start:.0f}"
        table.append([r.label, start] + cells(r))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for i, row in enumerate(table):
        print("  ".join(cell.ljust(widths[j]) if j == 0 else cell.rjust(widths[j]) for j, cell in enumerate(row)),
              file=out)
        if i == 0 or i == len(table) - 2:
            print("  ".join("-" * w for w in widths), file=out)
    print("lost!: lost outside the README's fault windows; bnc!: bounced though the page was there; "
          f"fenced s: from the engine's last answer (bound {t['fence_after'] + FENCE_SLACK:g}); "
          f"ready s: from its return (bound {READY_WITHIN:g})", file=out)
    lat = sorted(ch.latency)
    if lat:
        n = len(lat)
        print(f"latency outside fault windows: p50 {lat[n // 2] * 1000:.1f} ms, p99 {lat[int(n * 0.99)] * 1000:.1f} ms, "
              f"max {lat[-1] * 1000:.1f} ms", file=out)
        if lat[int(n * 0.999)] > INFLIGHT / 2:
            print(f"warning: the soak's own timestamps lag near the {INFLIGHT:g} s margin; its verdicts on "
                  "windows are not sharp", file=out)
    print("\nnode  start rss KiB/fds/unresolved  end rss KiB/fds/unresolved", file=out)
    for name in sorted(m.procs, key=lambda n: int(n[1:]) if n[1:].isdigit() else 0):
        p = m.procs[name]

        def fig(phase):
            if phase not in p:
                return "-"
            rss, fds, unresolved = p[phase]
            return f"{rss}/{fds}/{'?' if unresolved is None else f'{unresolved:g}'}"

        joined = m.node_ready.get(name, INF) >= m.load_start
        note = "  (joined during the run, figures from its start: not judged)" if joined else ""
        print(f"{name:<5} {fig('joined' if joined else 'start'):>27}  {fig('end'):>26}  {trend(m, name)}{note}",
              file=out)
    if not ch.broken:
        print("\nevery promise held", file=out)
        return
    print(f"\nbroken promises ({sum(len(v) for v in ch.broken.values())}):", file=out)
    for rule, examples in sorted(ch.broken.items()):
        print(f"  {rule}: {len(examples)}", file=out)
        for e in examples[:EXAMPLES]:
            print(f"      {e}", file=out)


def main(argv) -> int:
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(argv[0], encoding="utf-8") as f:
            m = read(f)
    except (OSError, ValueError, KeyError) as e:
        print(f"checker: cannot read {argv[0]}: {e}", file=sys.stderr)
        return 2
    ch = Checker(m).run()
    report(ch)
    return 1 if ch.broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
