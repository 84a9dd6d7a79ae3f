"""The soak's checker (scripts/soak/checker.py) on small made-up histories: each case is a
fault the checker must catch, or a README window it must allow, and the promises it must find
broken (none, for an allowed one).

The base history: timings as the README's defaults; nodes n1, n2, n3 ready before the load; the
load from t=0 to t=100; player P with its voice page on n1 and its mobile page on n2, proxy-1 on
n1, all attached at t=-1. A case adds frames, faults, states and connections on top; then the
soak's own closes end it: each connection still open is closed at 101 (the proxy's at 103), and
the proxy hears a notice for each page whose holder that closes, as one node sends it."""

import subprocess
import sys

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "scripts/soak"))
import checker  # noqa: E402
import checkmodel  # noqa: E402

TIMINGS = {"link_ping": 1.0, "heartbeat": 0.5, "fence_after": 1.0, "dead_after": 6.0, "probe_timeout": 1.0}
V, M = "P.v", "P.m"
VM, MV, VP, PV = 0, 1, 2, 3   # streams: voice->mobile, mobile->voice, voice->proxy, proxy->voice
VOICE, MOBILE, PROXY = 1, 2, 3  # the base connections


def ev(event, t, **f):
    return {"ev": event, "t": t, **f}


def base() -> list[dict]:
    h = [ev("config", -10, timings=TIMINGS),
         ev("stream", -10, s=VM, kind="pp", src=V, dst=M), ev("stream", -10, s=MV, kind="pp", src=M, dst=V),
         ev("stream", -10, s=VP, kind="pg", src=V, dst="proxy-1"),
         ev("stream", -10, s=PV, kind="gp", src="proxy-1", dst=V)]
    h += [ev("node", -5, name=n, what="ready") for n in ("n1", "n2", "n3")]
    h += [opened(VOICE, V, "n1", -1), opened(MOBILE, M, "n2", -1), opened(PROXY, "proxy-1", "n1", -1),
          ev("load", 0, phase="start"), ev("load", 100, phase="end")]
    return h


def finish(h: list[dict]) -> list[dict]:
    """The soak's closes at the end of a history: of every connection still open, and the
    notice of each page whose newest connection they close (unless its node was killed or
    frozen: the cluster had given those up)."""
    closed_ = {e["c"] for e in h if e["ev"] == "close"}
    killed = {e["target"] for e in h if e["ev"] == "fault" and e["kind"] == "kill"}
    frozen = {e["target"] for e in h if e["ev"] == "fault" and e["kind"] == "freeze"}
    still = [e for e in h if e["ev"] == "open" and e["c"] not in closed_ and e["node"] not in killed]
    newest = {}
    for e in sorted((e for e in h if e["ev"] == "open"), key=lambda e: e["t"]):
        newest[e["key"]] = e["c"]
    proxy = max((e["c"] for e in still if e["key"] == "proxy-1"), default=PROXY)
    out = []
    for e in still:
        page = e["key"] != "proxy-1"
        out.append(closed(e["c"], 101 if page else 103, 1000, "soak"))
        if page and newest[e["key"]] == e["c"] and e["node"] not in frozen:
            out.append(ev("notice", 101.01, c=proxy, key=e["key"]))
    return h + out


def opened(c, key, node, t, why="initial", t0=None):
    role = {"v": "voice", "m": "mobile"}.get(key[-1], "proxy")
    return ev("open", t, c=c, key=key, role=role, node=node, why=why, t0=t - 0.01 if t0 is None else t0)


def closed(c, t, code=1001, by="backend"):
    return ev("close", t, c=c, code=code, by=by)


def sent(t, c, s, q, to=None, at=None, bounced_at=None):
    """A frame, and where it landed: rx on connection `to` at `at` (default 1 ms later), or its
    bounce to the sender at `bounced_at`."""
    out = [ev("tx", t, c=c, s=s, q=q)]
    if to is not None:
        out.append(ev("rx", t + 0.001 if at is None else at, c=to, s=s, q=q))
    if bounced_at is not None:
        out.append(ev("bounce", bounced_at, c=c, s=s, q=q))
    return out


def fault(kind, start, end, target=None):
    return [ev("fault", start, kind=kind, phase="start", target=target),
            ev("fault", end, kind=kind, phase="end", target=target)]


def state(name, t, ready=True, link=1, fenced=0, prev=None, why=""):
    return ev("state", t, name=name, sent=t - 0.001, prev=t - 0.05 if prev is None else prev, ready=ready,
              why=why, link=link, fenced=fenced)


def fenced_engine_pause(fenced_at, ready_at, prev=None, voice_back=13.4):
    """The engine frozen 10-13 s; n1 fenced at `fenced_at` (its previous poll sent at `prev`),
    ready at `ready_at`; n2 and n3 by the book. Every connection is closed by the fence; the
    voice page is back at `voice_back`, the others at once."""
    h = fault("pause_long", 10, 13)
    for n in ("n2", "n3"):
        h += [state(n, 11.2, ready=False, link=0, fenced=1, why="cluster link down"), state(n, 13.3)]
    if fenced_at is not None:
        h.append(state("n1", fenced_at, ready=False, link=0, fenced=1, prev=prev, why="cluster link down"))
    h.append(state("n1", ready_at))
    # every page and the proxy are closed by the fence, and come back
    return h + [closed(VOICE, 11.2), closed(MOBILE, 11.2), closed(PROXY, 11.2),
                opened(10, V, "n1", voice_back, "reconnect"), opened(11, M, "n2", 13.4, "reconnect"),
                opened(12, "proxy-1", "n1", 13.35, "reconnect")]


def after_kill_of_mobiles_node(back_after, notices):
    """n2 killed at 20 with P's mobile page on it; the page is back on n3 `back_after` s later
    (None: never); the proxy hears `notices` notices for it, 7 s after the kill."""
    h = fault("kill", 20, 20, "n2") + [closed(MOBILE, 20.01, 1006)]
    if back_after is not None:
        h.append(opened(11, M, "n3", 20 + back_after, "reconnect"))
    return h + [ev("notice", 27 + i * 0.01, c=PROXY, key=M) for i in range(notices)]


def after_kill_of_mobiles_node_on(node):
    """`node` killed at 20 with P's mobile page (connection 10) on it; it stays away, and the
    proxy hears one notice for it, 7 s after the kill."""
    return fault("kill", 20, 20, node) + [closed(10, 20.01, 1006), ev("notice", 27, c=PROXY, key=M)]


def frame_as_a_fence_closes_both_pages(sent_at):
    """P's two pages on n1 (the mobile one moved there at 2); the engine frozen 10-13 s; n1 fenced
    between its polls sent at 11.05 and 11.1, the soak seeing the closes 150 ms later; a frame
    from the voice page to the mobile one, sent at `sent_at`, is neither delivered nor bounced."""
    h = [opened(10, M, "n1", 2, "move", 1.99), closed(MOBILE, 2.5, 1000, "soak")] + fault("pause_long", 10, 13)
    for n in ("n2", "n3"):
        h += [state(n, 11.2, ready=False, link=0, fenced=1, why="cluster link down"), state(n, 13.3)]
    h += [state("n1", 11.1, ready=False, link=0, fenced=1, prev=11.05, why="cluster link down"), state("n1", 13.3)]
    h += [closed(VOICE, 11.25), closed(10, 11.26), closed(PROXY, 11.25), opened(11, V, "n2", 13.4, "reconnect"),
          opened(12, M, "n2", 13.4, "reconnect"), opened(13, "proxy-1", "n1", 13.35, "reconnect")]
    return h + sent(sent_at, VOICE, VM, 0)


# Each case: (what it shows, the events added to the base, the promises it must find broken).
CASES = [
    ("frames delivered, nothing else", sent(5, VOICE, VM, 0, to=MOBILE) + sent(6, PROXY, PV, 0, to=VOICE), set()),
    ("a frame neither delivered nor bounced, no fault", sent(5, VOICE, VM, 0), {"lost"}),
    ("a frame lost in flight while the receiver's link is down (the blip row)",
     sent(5, VOICE, VM, 0) + [state("n2", 5.2, ready=False, link=0, prev=5.05, why="cluster link down"),
                              state("n2", 5.5)], set()),
    ("... but not one sent well before the drop began",
     sent(5, VOICE, VM, 0) + [state("n2", 5.2, ready=False, link=0, prev=5.15, why="cluster link down"),
                              state("n2", 5.5)], {"lost"}),
    ("a frame between two pages of a node that fences as it arrives: lost with the closes it saw later",
     frame_as_a_fence_closes_both_pages(11.08), set()),
    ("... but not one sent before the fence could have begun", frame_as_a_fence_closes_both_pages(10.9), {"lost"}),
    ("a frame to the partner on the same node needs no engine: lost in an outage is lost",
     [opened(10, M, "n1", 2, "move", 1.9)] + sent(5, VOICE, VM, 0) + fault("pause_short", 4.9, 5.4), {"lost"}),
    ("a frame in flight to a node killed 50 ms later", sent(19.95, VOICE, VM, 0) + after_kill_of_mobiles_node(None, 1),
     set()),
    ("a frame sent to a killed node's page a second later must bounce, not vanish",
     sent(21, VOICE, VM, 0) + after_kill_of_mobiles_node(None, 1), {"lost"}),
    ("and bounced, it is what one node does", sent(21, VOICE, VM, 0, bounced_at=21.001)
     + after_kill_of_mobiles_node(None, 1), set()),
    ("a bounce while the page was attached all along", sent(5, VOICE, VM, 0, bounced_at=5.001),
     {"bounced while its page was there"}),
    ("the page moved to a node killed just after: its old connection, open still, holds nothing",
     [opened(10, M, "n3", 19.8, "move", 19.79), closed(MOBILE, 20.3, 1000, "soak")]
     + after_kill_of_mobiles_node_on("n3") + sent(20.1, VOICE, VM, 0, bounced_at=20.101), set()),
    ("a frame to proxy-1 while no proxy is registered is dropped, as on one node",
     [closed(PROXY, 4, 1000, "soak"), opened(12, "proxy-1", "n1", 6, "reconnect")] + sent(5, VOICE, VP, 0), set()),
    ("delivered twice on one connection", sent(5, VOICE, VM, 0, to=MOBILE) + [ev("rx", 5.002, c=MOBILE, s=VM, q=0)],
     {"duplicated"}),
    ("delivered to both connections in a takeover's round trip (Limits)",
     [opened(10, M, "n3", 5, "move", 4.99), closed(MOBILE, 5.5, 1000, "soak")]
     + sent(5.02, VOICE, VM, 0, to=MOBILE) + [ev("rx", 5.03, c=10, s=VM, q=0)], set()),
    ("delivered twice to one connection, even in a takeover",
     [opened(10, M, "n3", 5, "move", 4.99), closed(MOBILE, 5.5, 1000, "soak")]
     + sent(5.02, VOICE, VM, 0, to=10) + [ev("rx", 5.03, c=10, s=VM, q=0)], {"duplicated"}),
    ("delivered to two connections with no takeover near",
     [opened(10, M, "n3", 5, "move", 4.99), closed(MOBILE, 5.5, 1000, "soak")]
     + sent(5.3, VOICE, VM, 0, to=MOBILE) + [ev("rx", 5.31, c=10, s=VM, q=0)],
     {"duplicated", "delivered after its move"}),
    ("reordered on one connection", sent(5, VOICE, VM, 0) + sent(5.1, VOICE, VM, 1, to=MOBILE)
     + [ev("rx", 5.2, c=MOBILE, s=VM, q=0)], {"reordered on one connection"}),
    ("bounces of one sender's frames come back out of its order",
     [closed(MOBILE, 4, 1000, "soak")] + sent(5, VOICE, VM, 0) + sent(5.1, VOICE, VM, 1, bounced_at=5.2)
     + [ev("bounce", 5.3, c=VOICE, s=VM, q=0)], {"reordered on one connection", "notice missing"}),
    ("a takeover's round trip lasts through an engine pause: the old connection may still receive",
     [opened(10, M, "n3", 5, "move", 4.99), closed(MOBILE, 9, 1000, "soak")] + fault("pause_short", 5.1, 5.6)
     + sent(5.2, VOICE, VM, 0, to=MOBILE, at=5.65), set()),
    ("the old connection receives long after its takeover",
     [opened(10, M, "n3", 5, "move", 4.99), closed(MOBILE, 9, 1000, "soak")] + sent(5.2, VOICE, VM, 0, to=MOBILE, at=5.5),
     {"delivered after its move"}),
    ("sent before a link drop, delivered after the link is back (the blip row: none late)",
     sent(5, VOICE, VM, 0, to=MOBILE, at=7) + [state("n2", 5.3, ready=False, link=0), state("n2", 6)],
     {"delivered after a link drop"}),
    ("a node woken past dead_after delivers what waited for it",
     fault("freeze", 30, 38, "n2") + sent(31, VOICE, VM, 0, to=MOBILE, at=38.01) + [closed(MOBILE, 38.3, 1001),
                                                                                   ev("notice", 36.5, c=PROXY, key=M)],
     {"delivered after a wake"}),
    ("a frame on its way at the instant of the stop, written as the node wakes: in flight, not late",
     fault("freeze", 30, 38, "n2") + sent(29.999, VOICE, VM, 0, to=MOBILE, at=38.007)
     + [closed(MOBILE, 38.3, 1001), ev("notice", 36.5, c=PROXY, key=M)], set()),
    ("... but one that reached it during the sleep, or comes out later, is late",
     fault("freeze", 30, 38, "n2") + sent(29.999, VOICE, VM, 0, to=MOBILE, at=38.2)
     + [closed(MOBILE, 38.3, 1001), ev("notice", 36.5, c=PROXY, key=M)], {"delivered after a wake"}),
    ("to a frozen node's page before the engine cut it: in flight to a node that died",
     fault("freeze", 30, 38, "n2") + [ev("engine", 29, names=["n1-a", "n2-b", "n3-c"]),
                                      ev("engine", 34, names=["n1-a", "n3-c"]), closed(MOBILE, 38.3, 1001),
                                      ev("notice", 36.5, c=PROXY, key=M)] + sent(33, VOICE, VM, 0), set()),
    ("... after the cut the page is away: the frame must bounce",
     fault("freeze", 30, 38, "n2") + [ev("engine", 29, names=["n1-a", "n2-b", "n3-c"]),
                                      ev("engine", 34, names=["n1-a", "n3-c"]), closed(MOBILE, 38.3, 1001),
                                      ev("notice", 36.5, c=PROXY, key=M)] + sent(35, VOICE, VM, 0), {"lost"}),
    ("to a page that moved to a node just before it froze, its old connection still open beside the "
     "sender: the engine routes to the frozen node, in flight to a node that died",
     fault("freeze", 30, 38, "n2") + [opened(10, V, "n2", 29.5, "move", 29.49), closed(VOICE, 30.5, 1000, "soak"),
                                      closed(10, 38.3, 1001), closed(MOBILE, 38.3, 1001),
                                      ev("notice", 36.5, c=PROXY, key=V), ev("notice", 36.5, c=PROXY, key=M)]
     + sent(30.1, PROXY, PV, 0), set()),
    ("a woken node that keeps its connections", fault("freeze", 30, 38, "n2") + [ev("notice", 36.5, c=PROXY, key=M)],
     {"woken node kept a connection"}),
    ("killed, away past dead_after: one notice", after_kill_of_mobiles_node(None, 1), set()),
    ("killed, away past dead_after: no notice", after_kill_of_mobiles_node(None, 0), {"notice missing"}),
    ("killed, away past dead_after: two notices", after_kill_of_mobiles_node(None, 2),
     {"notice duplicated or unexpected"}),
    ("killed, back on another node at once: no notice", after_kill_of_mobiles_node(0.5, 0), set()),
    ("killed, back at once, and a notice all the same",
     after_kill_of_mobiles_node(0.5, 1), {"notice while its page was there"}),
    ("killed, back after dead_after + 2 s: its notice came first", after_kill_of_mobiles_node(8.2, 1), set()),
    ("killed, back after dead_after + 2 s, and no notice", after_kill_of_mobiles_node(8.2, 0), {"notice missing"}),
    ("a notice for a page that never left", [ev("notice", 50, c=PROXY, key=V)], {"notice while its page was there"}),
    ("the proxy gets a page's frame after that page's notice (its old connection's)",
     [closed(VOICE, 40, 1000, "soak"), ev("notice", 40.002, c=PROXY, key=V), opened(10, V, "n1", 48, "reconnect")]
     + sent(39.999, VOICE, VP, 0, to=PROXY, at=40.003), {"delivered after its notice"}),
    ("an engine pause past fence_after: fenced in time, ready again", fenced_engine_pause(11.3, 13.3), set()),
    ("fenced too late: a poll sent after fence_after + 0.5 s still saw it serving",
     fenced_engine_pause(12.0, 13.3, prev=11.8), {"fenced late or never"}),
    ("never fenced", fenced_engine_pause(None, 13.3), {"fenced late or never"}),
    ("ready again only 6 s after the engine's return", fenced_engine_pause(11.3, 19), {"ready again late or never"}),
    ("fenced by a blip shorter than fence_after",
     fault("blip", 30, 30.3, "n1") + [state("n1", 30.1, ready=False, link=0), state("n1", 30.5, ready=False, fenced=1),
                                      state("n1", 30.8)], {"fenced without a long outage"}),
    ("a fence-closed page away past dead_after gets one notice, once the proxy is back",
     fenced_engine_pause(11.3, 13.3, voice_back=20) + [ev("notice", 14, c=12, key=V)], set()),
    ("... and none", fenced_engine_pause(11.3, 13.3, voice_back=20), {"notice missing"}),
    ("a fence-closed page back soon: a notice or none, the README promises neither",
     fenced_engine_pause(11.3, 13.3) + [ev("notice", 13.36, c=12, key=V)], set()),
    ("memory and descriptors back after the load",
     [ev("proc", -2, name="n1", phase="start", rss_kib=20000, fds=70),
      ev("proc", 104, name="n1", phase="end", rss_kib=21000, fds=72)], set()),
    ("memory 20 % above its start", [ev("proc", -2, name="n1", phase="start", rss_kib=20000, fds=70),
                                     ev("proc", 104, name="n1", phase="end", rss_kib=24000, fds=70)],
     {"resources not back"}),
    ("a frame the soak never expects", [ev("odd", 5, c=VOICE, hex="0e07")], {"unexpected frame"}),
    ("a page closed by its node with no fault near (a policy close, a stray fence)",
     [closed(VOICE, 50, 1008), opened(10, V, "n2", 50.2, "reconnect")], {"closed by its node with no fault to explain it"}),
]


def verdict(extra: list[dict]) -> dict:
    history = sorted(finish(base() + extra), key=lambda e: e["t"])
    return checker.Checker(checkmodel.read(history)).run().broken


@pytest.mark.parametrize("what, extra, broken", CASES, ids=[c[0] for c in CASES])
def test_the_checker_finds_what_each_history_breaks(what, extra, broken):
    found = verdict(extra)
    assert set(found) == broken, {rule: examples[:2] for rule, examples in found.items()}


def test_the_program_prints_the_rows_and_says_by_its_exit_status(tmp_path):
    import json
    good, bad, unreadable = tmp_path / "good.jsonl", tmp_path / "bad.jsonl", tmp_path / "cut.jsonl"
    for path, extra in ((good, fenced_engine_pause(11.3, 13.3)), (bad, fenced_engine_pause(None, 13.3))):
        path.write_text("".join(json.dumps(e) + "\n" for e in sorted(finish(base() + extra), key=lambda e: e["t"])))
    unreadable.write_text('{"ev": "tx", "t": 1')

    def run(path):
        return subprocess.run([sys.executable, str(REPO / "scripts/soak/checker.py"), str(path)],
                              capture_output=True, text=True, timeout=60)

    ok, broken, cut = run(good), run(bad), run(unreadable)
    assert (ok.returncode, broken.returncode, cut.returncode) == (0, 1, 2), (ok.stdout, broken.stdout, cut.stderr)
    rows = [line.split()[0] for line in ok.stdout.splitlines() if line.split()[:1] in (["before"], ["pause_long"],
                                                                                      ["end"], ["total"])]
    assert rows == ["before", "pause_long", "end", "total"], ok.stdout
    assert "every promise held" in ok.stdout
    assert "fenced late or never: 1" in broken.stdout and "n1: never fenced" in broken.stdout
