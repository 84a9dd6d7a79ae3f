"""A second connection for a key held already (the same page cookie, the same game server name)
takes the key over, on the same node or on another: frames reach the newer connection only; the
older one stays open, and its close sends no disconnection notice and unregisters nothing, while
the newer one's close does both. The single backend shows that this is what one node does. A
command that waits (28450) while its page is taken over is answered once, to the connection that
sent it; its pending command ID holds up the newer connection only where both share a record."""

import select
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import pytest

from cluster import ready_nodes, with_web_settings
from harness import GameServer, Page, T, game_frame, page_frame, parse_to_page, seed_session

SETTLE = 0.3  # a claim's round trip through the engine, with room to spare (none on one node)
# These cases open many connections of one cookie from one address on purpose: the caps on
# connections per cookie and per address, which would close or refuse most of them, are off.
UNCAPPED = {"max_connections_per_token": 0, "max_connections_per_address": 0}


@pytest.fixture(scope="module")
def single(module_backend_factory):
    return module_backend_factory.start(
        debug=True, config=lambda b: with_web_settings(b.default_config(debug=True), UNCAPPED))


@pytest.fixture(scope="module")
def two(module_nats, module_backend_factory):
    with ready_nodes(module_backend_factory, module_nats, 2, debug=True, web=UNCAPPED) as nodes:
        yield nodes


def nodes_for(case: str, single, two):
    """(node of the older connection, node of the newer one, node of everything else)."""
    if case == "one":
        return single, single, single
    a, b = two
    return (a, a, a) if case == "A/A" else (a, b, a)


def page_view(page: Page):
    """The page's next frame but the backend's periodic pings, which may come at any time."""
    f = page.recv(T(5))
    return f.status, f.cmd_id, f.cmd_number, f.args


def unregistered(node, since: int, name: str = "proxy-1"):
    node.wait_for_log(since=since, msg=f"connection unregistered {name} {name}")


def close_server(node, gs):
    """Closes a game server that holds its name and waits until the name is free."""
    since = node.mark()
    gs.close()
    unregistered(node, since, gs.name)


@pytest.mark.parametrize("first_closed", ["older", "newer"])
@pytest.mark.parametrize("case", ["one", "A/A", "A/B"])
@pytest.mark.parametrize("key", ["voice", "mobile"])
def test_a_page_taken_over_by_a_newer_connection(single, two, players, key, case, first_closed):
    first, second, rest = nodes_for(case, single, two)
    settle = 0 if case == "one" else SETTLE
    s = seed_session(players, voice=True, mobile=True)
    uuid = s["uuid"]
    voice = key == "voice"
    dest, partner_key = (2, "mobile") if voice else (3, "voice")
    notice = game_frame(10, 1, 2, uuid, 15, "2" if voice else "1")
    away = (10, (5456 if voice else 58299) & 0xFF)  # what the partner is told once the key is gone
    pages, servers = [], []
    try:
        proxy = GameServer(rest, "proxy-1")
        servers.append((rest, proxy))
        proxy.sync()
        partner = Page(rest, s[partner_key])
        pages.append(partner)
        partner.sync(voice=not voice)
        older = Page(first, s[key])
        pages.append(older)
        older.sync(voice=voice)
        newer = Page(second, s[key])
        pages.append(newer)
        newer.sync(voice=voice)
        time.sleep(settle)

        def frames_reach(target, n):
            """The partner's frame and the proxy's frame for the key both reach `target`."""
            partner.send(page_frame(11, 7, dest, n, "p"))
            proxy.send(game_frame(16, 300, dest, uuid, n + 1, "g"))
            got = {page_view(target) for _ in range(2)}  # two senders: either order
            assert got == {(10 if voice else 16, 7, n, b"p"), (16, 300 & 0xFF, n + 1, b"g")}

        frames_reach(newer, 100)
        older.expect_nothing(T(0.2))
        proxy.expect_nothing(T(0.1), uuid=uuid)

        if first_closed == "older":
            older.close()
            time.sleep(max(settle, 0.15))  # the close has been handled
            frames_reach(newer, 200)  # the older's close let go of nothing
            proxy.expect_nothing(T(0.2), uuid=uuid)  # and told the proxy nothing
            newer.close()
            assert proxy.recv(uuid=uuid).raw == notice
        else:
            newer.close()
            assert proxy.recv(uuid=uuid).raw == notice
        partner.send(page_frame(11, 8, dest, 300, "p"))
        assert page_view(partner) == (*away, 300, b"")
        proxy.send(game_frame(11, 301, dest, uuid, 301, "g"))
        assert proxy.recv(uuid=uuid).raw == game_frame(14, 301, dest, uuid, 301, "g")
        if first_closed == "newer":
            older.expect_nothing(T(0.2))  # unattached: it got the key back by nobody's close
            older.close()
            proxy.expect_nothing(T(0.2), uuid=uuid)  # and its close tells the proxy nothing
        partner.expect_nothing(T(0.1))
    finally:
        for p in pages:
            p.close()
        for node, gs in servers:
            close_server(node, gs)


@pytest.mark.parametrize("first_closed", ["older", "newer"])
@pytest.mark.parametrize("case", ["one", "A/A", "A/B"])
def test_the_proxy_name_taken_over_by_a_newer_registration(single, two, players, case, first_closed):
    first, second, rest = nodes_for(case, single, two)
    settle = 0 if case == "one" else SETTLE
    s = seed_session(players, voice=True, mobile=False)
    uuid = s["uuid"]
    lobby = GameServer(rest, "lobby-1")
    opened = []
    try:
        lobby.sync()
        voice = Page(rest, s["voice"])
        opened.append(voice)
        voice.sync(voice=True)
        older = GameServer(first, "proxy-1")
        opened.append(older)
        older.sync()
        newer = GameServer(second, "proxy-1")
        opened.append(newer)
        newer.sync()
        time.sleep(settle)

        def frames_reach_newer(n):
            lobby.send(game_frame(11, 0xA1B2C3D4, 10, uuid, n, "lobby"))
            voice.send(page_frame(10, 9, 10, n + 1, "voice"))
            got = {newer.recv(uuid=uuid).raw for _ in range(2)}  # two senders: either order
            assert got == {game_frame(11, 0xA1B2C3D4, 10, uuid, n, "lobby"), game_frame(10, 9, 10, uuid, n + 1, "voice")}

        frames_reach_newer(100)
        older.expect_nothing(T(0.2), uuid=uuid)
        # The older one is still connected, and what it sends is still routed.
        older.send(game_frame(11, 300, 2, uuid, 150, "older"))
        assert page_view(voice) == (11, 300 & 0xFF, 150, b"older")

        if first_closed == "older":
            older.close()
            time.sleep(max(settle, 0.15))  # the close has been handled
            frames_reach_newer(200)  # the older's close unregistered nothing
        close_server(second, newer)
        time.sleep(max(settle, 0.15))  # the close has been handled
        since = rest.mark()
        lobby.send(game_frame(11, 5, 10, uuid, 300, "lobby"))
        rest.wait_for_log(since=since, msg="mc client nil")
        if first_closed == "newer":
            older.expect_nothing(T(0.2), uuid=uuid)  # the name did not go back to it
        lobby.expect_nothing(T(0.1), uuid=uuid)
    finally:
        for conn in opened:
            conn.close()
        close_server(rest, lobby)


AT_ONCE = 20  # connections of one page cookie opened together


def next_frame(page: Page, timeout: float):
    """The page's next frame but pings within `timeout`, or None."""
    deadline = time.monotonic() + timeout
    while (data := page._recv_binary(deadline - time.monotonic())) is not None:
        frame = parse_to_page(data)
        if not frame.is_ping:
            return frame.status, frame.cmd_id, frame.cmd_number, frame.args
    return None


@pytest.mark.parametrize("case", ["one", "A/B"])
def test_many_connections_of_one_cookie_at_once_leave_one_holder(single, two, players, case):
    """Twenty connections with one voice cookie, opened together and spread over the nodes: one
    of them ends up holding the page, whichever it is; frames for the page reach it alone, the
    others' closes tell the proxy nothing and let go of nothing, and the holder's close tells
    the proxy once."""
    nodes = [single] if case == "one" else list(two)
    rest = nodes[0]
    s = seed_session(players, voice=True, mobile=True)
    uuid = s["uuid"]
    opened, servers = [], []
    try:
        proxy = GameServer(rest, "proxy-1")
        servers.append((rest, proxy))
        proxy.sync()
        mobile = Page(rest, s["mobile"])
        opened.append(mobile)
        mobile.sync(voice=False)
        with ThreadPoolExecutor(AT_ONCE) as pool:
            voices = list(pool.map(lambda i: Page(nodes[i % len(nodes)], s["voice"]), range(AT_ONCE)))
        opened.extend(voices)
        time.sleep(T(SETTLE * 3))  # every attach and every claim decided

        mobile.send(page_frame(11, 7, 2, 100, "p"))
        seen = [(v, next_frame(v, T(0.2))) for v in voices]
        holders = [v for v, frame in seen if frame is not None]
        assert len(holders) == 1, [frame for _, frame in seen]
        holder = holders[0]
        assert dict(seen)[holder] == (10, 7, 100, b"p")

        proxy.send(game_frame(16, 300, 2, uuid, 101, "g"))
        assert page_view(holder) == (16, 300 & 0xFF, 101, b"g")
        for v in voices:
            if v is not holder:
                assert next_frame(v, T(0.05)) is None

        for v in voices:
            if v is not holder:
                v.close()
        time.sleep(max(SETTLE, 0.3))  # the closes have been handled
        proxy.expect_nothing(T(0.3), uuid=uuid)
        mobile.send(page_frame(11, 8, 2, 200, "q"))
        assert page_view(holder) == (10, 8, 200, b"q")

        holder.close()
        assert proxy.recv(uuid=uuid).raw == game_frame(10, 1, 2, uuid, 15, "2")
        proxy.expect_nothing(T(0.3), uuid=uuid)  # once
        mobile.send(page_frame(11, 9, 2, 300, ""))
        assert page_view(mobile) == (10, 5456 & 0xFF, 300, b"")
    finally:
        for p in opened:
            p.close()
        for node, gs in servers:
            close_server(node, gs)


# ---------------------------------------------------------------- a waiting command across a takeover
#
# A voice page's 28450 waits 10 s with its command ID pending. On one node a newer connection of
# the page takes over the same record, pending list included; on another node it starts a record
# of its own there, and the node it left empties its list when it lets the key go. Either way the
# waiting command is answered on the connection that sent it, which no longer holds the page, and
# on no other. Every row's 10 s run side by side in one go (the module fixture below), each with a
# player of its own; the tests read the results.

CMD_ID = 9
HELLO = (16, 28450, b"hello my friend")
BUSY = (12, 28450, b"")
# A command that does not wait, sent with the same command ID: busy while the ID is pending.
STILL_PENDING, FREE = (12, 4321, b""), (16, 4321, b"vdefault")
# Each later connection sends its 28450 this long after the one before: long enough that the
# command ID is checked again (the probe, after the first connection's answer) before any later
# connection's own answer is due.
GAP = max(1.0, T(0.5))
PROBE_LATE = T(0.3)  # after the first connection's answer is due


@dataclass(frozen=True)
class Takeover:
    """Where a voice page's connections open in turn while the first one's 28450 waits ("one":
    the single backend, "A"/"B": the nodes), where its mobile page is, and what each connection
    receives: its answers, in order. The last connection is sent two more requests with the same
    command ID, a probe just after the first connection's answer and a last one after every
    answer, each answered at once by a command that does not wait."""
    voices: tuple[str, ...]
    partner: str
    expected: tuple[tuple, ...]
    first_closes: bool = False  # the first connection closes before the second opens: a reconnect


TAKEOVERS = {
    # The second connection shares the record and its pending list: busy twice; the first
    # connection's answer frees the ID for it.
    "one": Takeover(("one", "one"), "one", ((HELLO,), (BUSY, BUSY, FREE, FREE))),
    "A/A": Takeover(("A", "A"), "A", ((HELLO,), (BUSY, BUSY, FREE, FREE))),
    # On B the ID is not pending: B accepts it and answers it itself, 10 s later; A's pending ID
    # neither makes B answer busy nor, when it ends, frees B's.
    "A/B, mobile on A": Takeover(("A", "B"), "A", ((HELLO,), (BUSY, STILL_PENDING, HELLO, FREE))),
    "A/B, mobile on B": Takeover(("A", "B"), "B", ((HELLO,), (BUSY, STILL_PENDING, HELLO, FREE))),
    # Back on A, with the record gone there since B took over: a fresh list that the first
    # connection's ending leaves alone.
    "A/B/A, mobile on B": Takeover(("A", "B", "A"), "B",
                                   ((HELLO,), (BUSY, HELLO), (BUSY, STILL_PENDING, HELLO, FREE))),
    # The record stays on A (the mobile page holds it) with its voice list emptied by the
    # takeover; the third connection's ID goes in it, and the first connection's ending must
    # leave it there while the third's command still waits.
    "A/B/A, mobile on A": Takeover(("A", "B", "A"), "A",
                                   ((HELLO,), (BUSY, HELLO), (BUSY, STILL_PENDING, HELLO, FREE))),
    # The same on one node: the close empties the list, the reconnect reuses the record and the
    # ID, and the first connection's ending leaves the new one pending.
    "one, closed and reopened": Takeover(("one", "one"), "one", ((), (BUSY, STILL_PENDING, HELLO, FREE)),
                                         first_closes=True),
}


class Watch:
    """Every frame but pings that some pages receive, with the moment it came, read by one thread."""

    def __init__(self):
        self.pages: dict[int, Page] = {}
        self.got: dict[int, list] = {}

    def add(self, i: int, page: Page):
        self.pages[i] = page
        self.got[i] = []

    def drop(self, i: int):
        """Stops reading a page (it is about to close); what it received stays."""
        del self.pages[i]

    def pump(self, until: float, done=lambda: False):
        """Reads until the moment `until` or until `done()`."""
        socks = {page.ws.sock: i for i, page in self.pages.items()}
        while not done() and (left := until - time.monotonic()) > 0:
            ready, _, _ = select.select(list(socks), [], [], min(left, 0.02))
            for sock in ready:
                i = socks[sock]
                # The client reads a socket no further than the frame it returns.
                data = self.pages[i]._recv_binary(T(1))
                if data is not None and not (frame := parse_to_page(data)).is_ping:
                    self.got[i].append((time.monotonic(), frame))

    def has(self, counts: dict[int, int]) -> bool:
        return all(len(self.got[i]) >= n for i, n in counts.items())


def run_takeover(row: Takeover, where: dict, players) -> dict:
    """One row, on its own player: returns what each connection received and when each one sent
    its 28450."""
    s = seed_session(players, voice=True, mobile=True)
    opened, watch, sent = [], Watch(), {}
    hello = page_frame(11, CMD_ID, 1, 28450)
    try:
        partner = Page(where[row.partner], s["mobile"])
        opened.append(partner)
        partner.sync(voice=False)
        watch.add(-1, partner)  # the mobile page: nothing of the voice page's reaches it
        t0 = None
        for i, at in enumerate(row.voices):
            if i:
                watch.pump(t0 + i * GAP)
            voice = Page(where[at], s["voice"])
            opened.append(voice)
            voice.sync(voice=True)
            watch.add(i, voice)
            sent[i] = time.monotonic()
            voice.send(hello)
            if i:
                voice.send(hello)  # busy at the latest now: the first one is pending for this page
            else:
                t0 = sent[0]
                if row.first_closes:
                    watch.drop(0)
                    voice.close()
                    time.sleep(T(0.15))  # the close has been handled
        last = len(row.voices) - 1
        counts = {i: len(e) for i, e in enumerate(row.expected)}
        deadline = max(sent.values()) + 10 + T(2)
        # The probe goes once the first connection's command has ended: after its answer, where
        # that can be seen, and after the moment it is due.
        watch.pump(deadline, lambda: 0 not in watch.pages or watch.got[0])
        watch.pump(max(t0 + 10 + PROBE_LATE, time.monotonic() + T(0.05)))
        watch.pages[last].send(page_frame(11, CMD_ID, 1, 4321))
        watch.pump(deadline, lambda: watch.has({**counts, last: counts[last] - 1}))
        watch.pages[last].send(page_frame(11, CMD_ID, 1, 4321))
        watch.pump(time.monotonic() + T(2), lambda: watch.has(counts))
        watch.pump(time.monotonic() + T(0.3))  # and nothing more
        return {"sent": sent, "got": watch.got}
    finally:
        for p in opened:
            p.close()
        players.delete_one({"uuid": s["uuid"]})


@pytest.fixture(scope="module")
def takeover_runs(single, two, mongo_client):
    """Every row of TAKEOVERS run at once; by row: its result, or the error that ended it."""
    where = {"one": single, "A": two[0], "B": two[1]}
    players = mongo_client["relay"]["players"]
    with ThreadPoolExecutor(len(TAKEOVERS)) as pool:
        futures = {name: pool.submit(run_takeover, row, where, players) for name, row in TAKEOVERS.items()}
        return {name: f.exception() or f.result() for name, f in futures.items()}


@pytest.mark.parametrize("name", list(TAKEOVERS))
def test_a_pending_hello_across_a_takeover(takeover_runs, name):
    """Busy only where the record, and so its pending list, is the same; each 28450 answered
    once, on its own connection, 10 s after it was sent; nothing else reaches any connection;
    and the command ID is free again for the page once its own request has ended."""
    result = takeover_runs[name]
    if isinstance(result, BaseException):
        raise result
    row = TAKEOVERS[name]
    got = {i: [(f.status, f.cmd_number, f.args) for _, f in frames] for i, frames in result["got"].items()}
    assert got == {-1: [], **{i: list(e) for i, e in enumerate(row.expected)}}
    for i, frames in result["got"].items():
        assert all(f.cmd_id == CMD_ID for _, f in frames), frames
        for at, f in frames:
            if (f.status, f.cmd_number, f.args) == HELLO:
                waited = at - result["sent"][i]
                assert 10 - 0.1 <= waited <= 10 + T(2), (i, waited)
