"""What the cluster keeps through faults of the engine and of a node: crossing sends are resolved
again after a link drop, the fence follows the engine's silence, a woken node delivers nothing
it held, and every page that left gets its disconnection notice once."""

import collections
import os
import signal
import socket
import threading
import time

import pytest

from cluster import TEST_TIMINGS, LinkCut, freeze, page_frames, wait_readiness
from test_cluster_failures import page_pair, reap_killed
from harness import (GameServer, Page, T, client_frame, game_frame, page_frame, parse_game_frame, parse_to_page,
                     scrape, seed_session, value)


def proxy_and_voice_pages(proxy_node, page_node, players, count: int = 3):
    """"proxy-1" on proxy_node and `count` players' voice pages on page_node, each synced."""
    proxy = GameServer(proxy_node, "proxy-1")
    proxy.sync()
    sessions = [seed_session(players, voice=True) for _ in range(count)]
    pages = [Page(page_node, s["voice"]) for s in sessions]
    for page in pages:
        page.sync(voice=True)
    return proxy, sessions, pages


def unresolved(node) -> float:
    return value(scrape(node), "relay_cluster_unresolved")


def wait_unresolved_zero(node, timeout: float) -> float:
    """Waits until the node has no crossing send without an outcome; returns the last figure."""
    deadline = time.monotonic() + timeout
    while (left := unresolved(node)) != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    return left


class Sender(threading.Thread):
    """Sends numbered crossing frames from a page at `rate` a second until stopped or until its
    connection ends; the frames' answers are not read."""

    def __init__(self, page, rate: float):
        super().__init__(daemon=True)
        self.page, self.interval = page, 1 / rate
        self.halt = threading.Event()
        self.sent = 0

    def run(self):
        while not self.halt.wait(self.interval):
            try:
                self.page.send(page_frame(10, 1, 3, self.sent % 60000, b"%06d" % self.sent))
            except Exception:
                return
            self.sent += 1

    def stop(self):
        self.halt.set()
        self.join(T(5))


def test_crossing_sends_are_resolved_again_after_an_engine_pause(relay_nodes, nats, players):
    """The engine paused for 4 s under traffic: the link drops with a barrier in flight. Once the
    nodes serve again, crossing sends must be confirmed as before, so that nothing piles up
    towards max_unresolved (where every crossing frame would be refused)."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    s, voice, mobile = page_pair(players, a, b)
    sender = Sender(voice, 200)
    sender.start()
    time.sleep(0.5)
    nats.pause()
    try:
        time.sleep(4)
    finally:
        nats.resume()
        sender.stop()
        voice.close()
        mobile.close()
    for node in (a, b):
        wait_readiness(node, 200, T(5))

    voice, mobile = Page(a, s["voice"]), Page(b, s["mobile"])
    try:
        voice.sync(voice=True)
        mobile.sync(voice=False)
        time.sleep(0.05)
        for i in range(50):
            voice.send(page_frame(10, 1, 3, i, b"after%d" % i))
        assert page_frames(mobile, 50, T(5)) == [(16, 1, i, b"after%d" % i) for i in range(50)]
        assert wait_unresolved_zero(a, T(2)) == 0, "crossing sends left without an outcome"
    finally:
        voice.close()
        mobile.close()


def test_an_engine_pause_fences_from_its_last_answer_and_serves_again_soon_after(relay_nodes, nats, players):
    """The engine paused for 3 s: each node is fenced within fence_after + 0.5 s of the engine's
    last answer (the pause's start), well before its library would drop the link, and is ready
    again within 5 s of the resume."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    s = seed_session(players, voice=True, mobile=True)
    page = Page(a, s["voice"])
    page.sync(voice=True)
    game = GameServer(b, "lobby-1")
    game.sync()
    bound = TEST_TIMINGS["fence_after"] + T(0.5)
    nats.pause()
    paused = time.monotonic()
    try:
        codes = [page.close_code(bound + 0.2), game.close_code(max(0.01, paused + bound + 0.2 - time.monotonic()))]
        closed = time.monotonic() - paused
        assert codes == [1001, 1001], f"close codes {codes} {closed:.2f} s into the pause"
        assert closed <= bound + 0.2, f"fenced {closed:.2f} s after the engine's last answer, bound {bound:.2f} s"
        time.sleep(max(0, paused + 3 - time.monotonic()))
    finally:
        nats.resume()
        page.close()
        game.close()
    resumed = time.monotonic()
    for node in (a, b):
        wait_readiness(node, 200, max(0.01, resumed + 5 - time.monotonic()))
    again = Page(a, s["voice"])
    again.sync(voice=True)
    again.close()


def test_a_pages_notice_follows_its_last_frames_to_the_proxy(relay_nodes, players):
    """A page on one node sends frames to the proxy on another and leaves at once: the proxy
    receives the page's frames, then its disconnection notice, never a frame after it."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy = GameServer(b, "proxy-1")
    proxy.sync()
    try:
        for round_ in range(5):
            s = seed_session(players, voice=True)
            page = Page(a, s["voice"])
            page.sync(voice=True)
            time.sleep(0.05)
            # The frames and the end of the connection in one write: the page's node reads them
            # in one go, its notice among its frames' pass.
            page.send_raw(b"".join(client_frame(2, page_frame(10, 1, 10, i, b"last%d" % i)) for i in range(20)))
            page.drop()
            got = []
            while len(got) < 21:
                f = proxy.recv(uuid=s["uuid"])
                got.append((f.status, f.cmd_number, f.args))
            assert got == [(10, i, b"last%d" % i) for i in range(20)] + [(10, 15, b"2")], f"round {round_}: {got}"
    finally:
        proxy.close()


def test_a_node_woken_past_dead_after_delivers_and_routes_nothing_that_waited(relay_nodes, players):
    """Node B stopped (SIGSTOP) past dead_after while its pages and the proxy on A go on sending
    to each other: what waited for B through its sleep (the proxy's frames in its engine socket,
    its pages' frames in theirs) is neither delivered nor routed once it wakes. The proxy gets
    each page's notice from A and no frame of those pages after it; B closes the pages."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy, sessions, pages = proxy_and_voice_pages(a, b, players)
    uuids = {s["uuid"] for s in sessions}
    time.sleep(T(0.3))  # the roster has B's pages
    freeze(b.pid)  # stopped before anything below is sent
    stopped = time.monotonic()
    try:
        for i in range(20):  # for the first second of the sleep, before the engine cuts B off
            for s, page in zip(sessions, pages):
                page.send(page_frame(10, 1, 10, i, b"asleep%d" % i))
                proxy.send(game_frame(10, 1, 2, s["uuid"], i, b"tosleeper%d" % i))
            time.sleep(0.05)
        notices, late = set(), []
        deadline = stopped + TEST_TIMINGS["dead_after"] + T(3)
        while len(notices) < len(uuids) and time.monotonic() < deadline:
            data = proxy._recv_binary(deadline - time.monotonic())
            if data is None:
                break
            f = parse_game_frame(data)
            if (f.cmd_number, f.args) == (15, b"2"):
                notices.add(f.uuid_text)
            elif f.uuid_text in uuids:
                late.append(f)
        assert notices == uuids, f"notices for {len(notices)} of {len(uuids)} pages"
        assert late == [], f"frames of B's pages before their notices: {late[:3]}"
        time.sleep(max(0, stopped + TEST_TIMINGS["dead_after"] + T(1) - time.monotonic()))
    finally:
        os.kill(b.pid, signal.SIGCONT)
    woke = time.monotonic()
    for page in pages:
        got = []
        while True:
            try:
                data = page._recv_binary(max(0.01, woke + T(1.5) - time.monotonic()))
            except Exception:  # closed: the close frame, or the stream's end
                break
            if data is None:
                break
            if not parse_to_page(data).is_ping:
                got.append(parse_to_page(data))
        assert got == [], f"a page of the woken node received {len(got)} frames that waited through its sleep"
    for page in pages:
        assert not page.is_open_to_backend() or page.close_code(T(0.5)) in (None, 1001)
    after = []
    deadline = time.monotonic() + T(1)
    while (data := proxy._recv_binary(max(0.01, deadline - time.monotonic()))) is not None:
        f = parse_game_frame(data)
        if f.uuid_text in uuids:
            after.append(f)
    assert after == [], f"the proxy got {len(after)} frames of B's pages after their notices, e.g. {after[:2]}"
    proxy.close()


def proxy_notices(proxy, uuids: set, until: float) -> collections.Counter:
    """The disconnection notices the proxy receives for `uuids`: until one has come for each, or
    until the time `until`, and then for half a second more, for any second one."""
    got = collections.Counter()
    linger = None
    while (data := proxy._recv_binary(max(0.01, (linger or until) - time.monotonic()))) is not None:
        f = parse_game_frame(data)
        if f.uuid_text in uuids and (f.status, f.cmd_id, f.dest, f.cmd_number) == (10, 1, 2, 15):
            got[(f.uuid_text, f.args)] += 1
        if linger is None and {u for u, _ in got} == uuids:
            linger = time.monotonic() + T(0.5)
    return got


def test_a_node_killed_after_an_engine_restart_gets_its_pages_notices_from_a_survivor(relay_nodes, nats, players):
    """The engine restarts (its store kept, as a deployed one keeps it); then node B is killed:
    the roster still knows B's pages, so the survivor sends each of them its notice."""
    a, b = relay_nodes(2, fence_after=T(2))  # the restart fences nothing
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy = GameServer(a, "proxy-1")
    proxy.sync()
    sessions = [seed_session(players, voice=True) for _ in range(3)]
    pages = [Page(b, s["voice"]) for s in sessions]
    try:
        for page in pages:
            page.sync(voice=True)
        nats.stop()
        nats.start()
        for node in (a, b):
            wait_readiness(node, 200, T(10))
        time.sleep(T(1))  # B's link is back and its roster entries with it
        os.kill(b.pid, signal.SIGKILL)
        killed = time.monotonic()
        reap_killed(b)
        uuids = {s["uuid"] for s in sessions}
        got = proxy_notices(proxy, uuids, killed + TEST_TIMINGS["dead_after"] + T(4))
        assert got == collections.Counter({(u, b"2"): 1 for u in uuids}), got
    finally:
        for page in pages:
            page.close()
        proxy.close()


@pytest.mark.parametrize("outage", [TEST_TIMINGS["fence_after"] + T(1), TEST_TIMINGS["dead_after"] + T(1)],
                         ids=["shorter", "past_dead_after"])
def test_pages_a_fence_closed_get_exactly_one_notice(relay_nodes, nats, players, outage):
    """Node B alone loses the engine and fences, closing its pages, whose notices cannot go. When
    the outage ends before dead_after, B sends them once its link is back; when it lasts longer,
    the survivor's obituary sends them and B, back, sends none. Either way: one notice a page."""
    cut = LinkCut(nats)
    try:
        a, = relay_nodes(1)
        b, = relay_nodes(1, nats_urls=cut.url)
        for node in (a, b):
            wait_readiness(node, 200, T(10))
        proxy, sessions, pages = proxy_and_voice_pages(a, b, players)
        time.sleep(T(0.3))  # the roster has B's pages
        cut.cut()
        cut_at = time.monotonic()
        codes = [p.close_code(TEST_TIMINGS["fence_after"] + T(2)) for p in pages]
        assert codes == [1001] * len(pages), codes
        time.sleep(max(0, cut_at + outage - time.monotonic()))
        cut.restore()
        wait_readiness(b, 200, T(5))
        uuids = {s["uuid"] for s in sessions}
        got = proxy_notices(proxy, uuids, time.monotonic() + T(3))
        assert got == collections.Counter({(u, b"2"): 1 for u in uuids}), got
        proxy.close()
    finally:
        cut.stop()


def upgrade_request(backend, token: str) -> bytes:
    """A page's WebSocket upgrade of /ws with its cookie, as one write."""
    return (f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{backend.web_port}\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            f"Cookie: token={token}\r\n\r\n").encode()


def test_a_woken_node_takes_nothing_that_queued_in_its_listener_through_its_sleep(relay_nodes, players):
    """While node B sleeps past dead_after, the page tries B (its connection and request wait in
    B's listener), gives up and goes on on A; a second try waits on. When B wakes it must attach
    neither: the page stays A's (the proxy's frames reach it there, no notice comes), and the
    try still waiting is refused."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy = GameServer(a, "proxy-1")
    proxy.sync()
    s = seed_session(players, voice=True)
    stale = [socket.create_connection(("127.0.0.1", b.web_port)) for _ in range(2)]
    try:
        freeze(b.pid)
        try:
            for sock in stale:
                sock.sendall(upgrade_request(b, s["voice"]))
            stale.pop(0).close()  # the first try gives up before the page goes on elsewhere
            page = Page(a, s["voice"])
            page.sync(voice=True)
            time.sleep(TEST_TIMINGS["dead_after"] + T(1))
        finally:
            os.kill(b.pid, signal.SIGCONT)
        stale[0].settimeout(T(3))
        answer = stale[0].recv(4096)
        assert answer == b"" or answer.startswith(b"HTTP/1.1 503"), answer[:80]
        time.sleep(T(0.5))  # a claim from B, had it attached the page, would have taken it from A by now
        for i in range(5):
            proxy.send(game_frame(10, 1, 2, s["uuid"], i, b"to-a%d" % i))
            got = page.recv(timeout=T(2))
            assert (got.cmd_number, got.args) == (i, b"to-a%d" % i)
        for _ in range(3):
            data = proxy._recv_binary(T(0.3))
            assert data is None or parse_game_frame(data).uuid_text != s["uuid"], "a notice for a page that is there"
        page.close()
    finally:
        for sock in stale:
            sock.close()
        proxy.close()


def test_a_page_that_moves_while_the_engine_is_quiet_gets_its_notice_through_the_roster(relay_nodes, nats, players):
    """The engine goes quiet; a page attaches again on node B, whose claim cannot reach A; then its
    old connection on A closes. A cannot tell a move from a departure: the notice is owed, never
    sent to its proxy at once. Past fence_after both nodes fence (B's page closes for good); when
    the engine is back and the proxy registered again, the roster's entry, still A's, sends the
    notice once."""
    a, b = relay_nodes(2, fence_after=T(2))  # in doubt after 0.5 s, fenced after 2 s
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy = GameServer(a, "proxy-1")
    proxy.sync()
    s = seed_session(players, voice=True)
    old = Page(a, s["voice"])
    old.sync(voice=True)
    time.sleep(T(0.3))  # the roster has the page on A
    nats.pause()
    paused = time.monotonic()
    moved = None
    try:
        moved = Page(b, s["voice"])
        moved.sync(voice=True)
        time.sleep(max(0, paused + T(0.8) - time.monotonic()))
        old.close()
        early = proxy_notices(proxy, {s["uuid"]}, paused + T(1.8))
        assert early == collections.Counter(), f"a notice while the page was on B: {early}"
        time.sleep(max(0, paused + T(3) - time.monotonic()))
    finally:
        nats.resume()
    try:
        for node in (a, b):
            wait_readiness(node, 200, T(5))
        assert moved.close_code(T(1)) == 1001  # B's fence closed it
        proxy.close()
        proxy = GameServer(a, "proxy-1")
        proxy.sync()
        got = proxy_notices(proxy, {s["uuid"]}, time.monotonic() + T(4))
        assert got == collections.Counter({(s["uuid"], b"2"): 1}), got
    finally:
        proxy.close()
