"""Failures under traffic: the engine stopped and started again, the engine frozen for a moment,
a node killed. What must hold: a node without its engine stops serving within a bound and
serves again when it returns, with nothing from before the outage delivered after it; a short
freeze changes nothing; a dead node's pages are, for their partners, pages that left."""

import collections
import os
import signal
import threading
import time

import pytest

from cluster import TEST_TIMINGS, NatsServer, RelayNodes, page_frames, readiness, wait_readiness, ws_status
from harness import (SECRETS, GameServer, Page, T, game_frame, page_frame, parse_game_frame,
                     parse_to_page, scrape, seed_session, value)


def page_pair(players, voice_node, mobile_node):
    s = seed_session(players, voice=True, mobile=True)
    voice, mobile = Page(voice_node, s["voice"]), Page(mobile_node, s["mobile"])
    voice.sync(voice=True)
    mobile.sync(voice=False)
    return s, voice, mobile


class Reader(threading.Thread):
    """Reads one connection until stopped, keeping each frame and whether the backend closed it."""

    def __init__(self, conn, parse):
        super().__init__(daemon=True)
        self.conn, self.parse = conn, parse
        self.frames: list = []
        self.closed_by_backend = None
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            try:
                data = self.conn._recv_binary(0.1)
            except AssertionError as e:  # a close frame
                self.closed_by_backend = str(e)
                return
            except Exception as e:  # the stream ended
                self.closed_by_backend = repr(e)
                return
            if data is not None:
                self.frames.append(self.parse(data))

    def stop(self):
        self.halt.set()
        self.join(T(5))


def test_engine_stopped_every_node_fences_then_serves_again_without_old_frames(relay_nodes, nats, players):
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    s1, voice1, mobile1 = page_pair(players, a, b)
    s2, voice2, mobile2 = page_pair(players, b, a)
    proxy, lobby = GameServer(a, "proxy-1"), GameServer(b, "lobby-1")
    for gs in (proxy, lobby):
        gs.sync()
    conns = [voice1, mobile1, voice2, mobile2, proxy, lobby]
    time.sleep(0.05)
    for i in range(5):
        voice1.send(page_frame(10, 1, 3, i, b"pre%d" % i))
    assert page_frames(mobile1, 5, T(5)) == [(16, 1, i, b"pre%d" % i) for i in range(5)]

    started = time.monotonic()
    nats.stop()
    # Sent while the link is down but before the fence: refused, never delivered late.
    for i in range(5):
        try:
            voice1.send(page_frame(10, 1, 3, 100 + i, b"during%d" % i))
            lobby.send(game_frame(11, 2, 10, s1["uuid"], 100 + i, b"during%d" % i))
        except Exception:
            break
    deadline = started + T(TEST_TIMINGS["fence_after"] + 3)
    codes = [c.close_code(max(0.01, deadline - time.monotonic())) for c in conns]
    assert codes == [1001] * len(conns), f"close codes {codes}, {time.monotonic() - started:.2f} s after the stop"
    for node in (a, b):
        status, body = readiness(node)
        assert status == 503 and b"cluster link down" in body, (node.node_name, status, body)
        assert value(scrape(node), "relay_cluster_fenced") == 1, node.node_name
        assert ws_status(node, s1["voice"]) == 503
    for c in conns:
        c.close()

    nats.start()
    back = time.monotonic()
    for node in (a, b):
        wait_readiness(node, 200, max(0.01, back + T(5) - time.monotonic()))
        samples = scrape(node)
        assert (value(samples, "relay_cluster_link_up"), value(samples, "relay_cluster_fenced")) == (1, 0)
    voice1, mobile1 = Page(a, s1["voice"]), Page(b, s1["mobile"])
    proxy, lobby = GameServer(a, "proxy-1"), GameServer(b, "lobby-1")
    try:
        voice1.sync(voice=True)
        mobile1.sync(voice=False)
        proxy.sync()
        lobby.sync()
        time.sleep(0.05)
        for i in range(5):
            voice1.send(page_frame(10, 1, 3, 200 + i, b"post%d" % i))
            lobby.send(game_frame(11, 2, 10, s1["uuid"], 200 + i, b"post%d" % i))
        assert page_frames(mobile1, 5, T(5)) == [(16, 1, 200 + i, b"post%d" % i) for i in range(5)]
        assert [proxy.recv(uuid=s1["uuid"]).raw for _ in range(5)] == [
            game_frame(11, 2, 10, s1["uuid"], 200 + i, b"post%d" % i) for i in range(5)]
        mobile1.expect_nothing(T(0.5))
        proxy.expect_nothing(T(0.1), uuid=s1["uuid"])
        voice1.expect_nothing(T(0.1))
    finally:
        for c in (voice1, mobile1, proxy, lobby):
            c.close()


def test_engine_frozen_for_half_a_second_closes_nothing_and_keeps_order(relay_nodes, nats, players):
    a, b = relay_nodes(2, fence_after=1)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    s, voice, mobile = page_pair(players, a, b)
    uuid = s["uuid"]
    proxy, lobby = GameServer(a, "proxy-1"), GameServer(b, "lobby-1")
    for gs in (proxy, lobby):
        gs.sync()
    time.sleep(0.05)
    readers = {"mobile": Reader(mobile, parse_to_page), "proxy": Reader(proxy, parse_game_frame)}
    for r in readers.values():
        r.start()
    marks = {n.node_name: n.mark() for n in (a, b)}
    count, interval = 400, 0.005  # about two seconds of traffic, the freeze in its middle
    try:
        t0 = time.monotonic()
        for i in range(count):
            if i == 100:
                nats.pause()
                paused_at = time.monotonic()
            if nats.paused and time.monotonic() - paused_at >= 0.5:
                nats.resume()
            voice.send(page_frame(10, 3, 3, i, b"%04d" % i))
            lobby.send(game_frame(11, 4, 10, uuid, i, b"%04d" % i))
            time.sleep(max(0, t0 + (i + 1) * interval - time.monotonic()))
        if nats.paused:
            nats.resume()
        deadline = time.monotonic() + T(10)
        while time.monotonic() < deadline and (
                len([f for f in readers["mobile"].frames if not f.is_ping]) < count
                or len(readers["proxy"].frames) < count):
            time.sleep(0.05)
        time.sleep(0.3)
    finally:
        if nats.paused:
            nats.resume()
        for r in readers.values():
            r.stop()

    for name, r in readers.items():
        assert r.closed_by_backend is None, f"{name} closed: {r.closed_by_backend}"
    to_mobile = [int(f.args) for f in readers["mobile"].frames if not f.is_ping]
    to_proxy = [int(f.args) for f in readers["proxy"].frames if f.uuid_text == uuid]
    for name, got in (("mobile", to_mobile), ("proxy", to_proxy)):
        assert len(got) == len(set(got)), f"{name}: duplicates"
        assert got == sorted(got), f"{name}: out of order"
    link_dropped = any(n.grep("link down") for n in (a, b))
    if not link_dropped:
        assert to_mobile == list(range(count)) and to_proxy == list(range(count)), (
            f"without a link drop all must arrive: mobile {len(to_mobile)}, proxy {len(to_proxy)} of {count}")
    voice.expect_nothing(T(0.2))  # neither a bounce nor a close
    lobby.expect_nothing(T(0.1), uuid=uuid)
    for node in (a, b):
        assert readiness(node)[0] == 200
        assert not node.find_logs(lambda e: e["msg"].startswith("fenced:"), since=marks[node.node_name])
    for c in (voice, mobile, proxy, lobby):
        c.close()


# ---------------------------------------------------------------- a node killed

PAIRS = 20        # voice on A, mobile on B
LONE_VOICES = 3   # a voice page on B with no partner


def reap_killed(node):
    """The backend killed on purpose: collected here, so that its stop at the end does not take
    the signal for a crash; its log is still checked for secrets."""
    node.proc.wait(T(10))
    node.stdout_file.close()
    node.stderr_file.close()
    leaked = [s for s in SECRETS if s in node.stderr()]
    assert not leaked, f"secrets written to the log {node.stderr_path}"
    node.proc = None


@pytest.fixture(scope="module")
def after_kill(tmp_path_factory, module_backend_factory, mongo_client):
    """Pairs split A/B and the proxy on A; B killed with SIGKILL while the voice pages send to
    their partners. Returns what the A side saw."""
    players = mongo_client["relay"]["players"]
    engine = NatsServer(tmp_path_factory.mktemp("nats")).start()
    opened, a = [], None
    try:
        a, b = RelayNodes(module_backend_factory, engine)(2)
        for node in (a, b):
            wait_readiness(node, 200, T(10))
        proxy = GameServer(a, "proxy-1")
        opened.append(proxy)
        proxy.sync()
        pairs = []
        for _ in range(PAIRS):
            s, voice, mobile = page_pair(players, a, b)
            opened += [voice, mobile]
            pairs.append((s["uuid"], voice, mobile))
        lone = []
        for _ in range(LONE_VOICES):
            s = seed_session(players, voice=True, mobile=False)
            page = Page(b, s["voice"])
            opened.append(page)
            page.sync(voice=True)
            lone.append((s["uuid"], s["voice"]))
        time.sleep(0.05)
        for n, (_, voice, mobile) in enumerate(pairs):
            voice.send(page_frame(10, 1, 3, n, "before"))
        for n, (_, voice, mobile) in enumerate(pairs):
            assert page_frames(mobile, 1, T(5)) == [(16, 1, n, b"before")]

        # Traffic through the kill and for dead_after + 2 s after it; what it gets is not judged.
        settle = TEST_TIMINGS["dead_after"] + 2
        killed_at = None
        sent_round = 0
        while killed_at is None or time.monotonic() - killed_at < settle:
            for _, voice, _ in pairs:
                voice.send(page_frame(11, 2, 3, sent_round, "during"))
            sent_round += 1
            if sent_round == 3:
                os.kill(b.pid, signal.SIGKILL)
                killed_at = time.monotonic()
                # One of B's pages comes back on A before B is given up, and sends a frame: the
                # proxy must get no notice for it (it never left the service for long).
                back = Page(a, lone[0][1])
                opened.append(back)
                back.sync(voice=True)
            time.sleep(0.1)
        reap_killed(b)
        for _, voice, mobile in pairs:
            mobile.close()
        for _, voice, _ in pairs:
            while voice._recv_binary(T(0.15)) is not None:  # the answers to the frames above
                pass

        # From now on each frame to a partner on the dead node is answered, none vanishes.
        answers = {}
        for uuid, voice, _ in pairs:
            voice.send(page_frame(11, 3, 3, 9000, "after"))
            voice.send(page_frame(10, 4, 3, 9001, "after"))
            voice.send(page_frame(11, 3, 3, 9002, "after"))
        for uuid, voice, _ in pairs:
            answers[uuid] = page_frames(voice, 3, T(5)) + page_frames(voice, 1, T(0.05))
        deadline = time.monotonic() + T(1)
        proxy_frames = []
        while (data := proxy._recv_binary(max(0.01, deadline - time.monotonic()))) is not None:
            proxy_frames.append(parse_game_frame(data))
        yield {"answers": answers, "proxy": proxy_frames, "a_uuids": [u for u, _, _ in pairs],
               "b_pages": {**{u: b"1" for u, _, _ in pairs}, **{u: b"2" for u, _ in lone[1:]}}}
    finally:
        for c in opened:
            c.close()
        if a is not None:
            a.stop()  # while its engine runs
        engine.stop()


def test_frames_to_pages_of_a_killed_node_are_answered_as_for_pages_that_left(after_kill):
    away = [(10, 58299 & 0xFF, n, b"") for n in (9000, 9001, 9002)]
    answers = after_kill["answers"]
    lost = {u: got for u, got in answers.items() if sorted(got) != away}
    assert not lost, f"{len(lost)} of {PAIRS} voice pages lost or got other answers, e.g. {next(iter(lost.values()))}"
    # and in the order of the page's frames, as one node answers them
    unordered = {u: got for u, got in answers.items() if got != away}
    assert not unordered, (f"{len(unordered)} of {PAIRS} voice pages got the answers out of order, "
                           f"e.g. {next(iter(unordered.values()))}")


def test_the_proxy_gets_one_notice_for_each_page_of_a_killed_node(after_kill):
    notices = collections.Counter((f.uuid_text, f.args) for f in after_kill["proxy"]
                                  if (f.status, f.cmd_id, f.dest, f.cmd_number) == (10, 1, 2, 15))
    expected = collections.Counter(after_kill["b_pages"].items())
    others = [f for f in after_kill["proxy"] if (f.status, f.cmd_id, f.dest, f.cmd_number) != (10, 1, 2, 15)]
    assert others == []
    assert notices == expected, (f"{sum(notices.values())} notices for {len(expected)} pages of the killed node; "
                                 f"missing {len(expected - notices)}, extra {len(notices - expected)}")


def test_a_node_stopped_past_dead_after_is_given_up_and_closes_everything_on_waking(relay_nodes, players):
    """Node B frozen (SIGSTOP) longer than dead_after: a survivor sends the proxy one notice per
    page of B's, and B, woken, closes the connections it still holds, so that those notices stay
    true rather than B's pages going on as if nothing happened."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy = GameServer(a, "proxy-1")
    proxy.sync()
    pairs = [page_pair(players, a, b) for _ in range(3)]
    uuids = {s["uuid"].encode() for s, _, _ in pairs}
    time.sleep(T(0.3))  # the roster has B's pages
    os.kill(b.pid, signal.SIGSTOP)
    try:
        stopped = time.monotonic()
        notices = []
        deadline = stopped + T(TEST_TIMINGS["dead_after"] + 3)
        while len(notices) < len(uuids) and time.monotonic() < deadline:
            data = proxy._recv_binary(deadline - time.monotonic())
            if data is None:
                break
            f = parse_game_frame(data)
            notices.append((f.uuid, f.args))
        assert sorted(notices) == sorted((u, b"1") for u in uuids), notices
    finally:
        os.kill(b.pid, signal.SIGCONT)
    woke = time.monotonic()
    # B's mobile pages: closed by B itself within a second of waking.
    codes = [m.close_code(max(0.01, woke + T(1.5) - time.monotonic())) for _, _, m in pairs]
    assert codes == [1001] * len(pairs), codes
    proxy.expect_nothing(T(0.5))
    for _, voice, mobile in pairs:
        voice.close()
        mobile.close()
    proxy.close()


# ---------------------------------------------------------------- a node stopped gracefully

def test_a_node_stopped_gracefully_says_goodbye_and_its_pages_notices_go_once(relay_nodes, players):
    """Node B gets SIGTERM: it closes its pages with 1001 and sends each one's notice itself, and
    its goodbye takes it out of the peers' living at once, so that no survivor buries it after
    dead_after and sends those notices a second time."""
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    proxy = GameServer(a, "proxy-1")
    proxy.sync()
    s, voice, mobile = page_pair(players, a, b)
    lone = seed_session(players, voice=True, mobile=False)
    lone_page = Page(b, lone["voice"])
    lone_page.sync(voice=True)
    assert value(scrape(a), "relay_cluster_nodes_alive") == 2
    time.sleep(T(0.3))  # the roster has B's pages

    b.stop()
    stopped = time.monotonic()
    assert b.proc.returncode == 0
    assert [mobile.close_code(T(1)), lone_page.close_code(T(1))] == [1001, 1001]
    deadline = stopped + T(1)
    while value(scrape(a), "relay_cluster_nodes_alive") != 1:
        assert time.monotonic() < deadline, "the goodbye did not take B out of A's living nodes"
        time.sleep(0.05)

    # Past dead_after (and the bury's round) the proxy has had each of B's pages' notices once.
    notices = []
    deadline = stopped + T(TEST_TIMINGS["dead_after"] + 2)
    while (data := proxy._recv_binary(max(0.01, deadline - time.monotonic()))) is not None:
        f = parse_game_frame(data)
        notices.append((f.status, f.cmd_id, f.dest, f.cmd_number, f.uuid_text, f.args))
    # args: "1" for a mobile page, "2" for a voice page
    assert sorted(notices) == sorted([(10, 1, 2, 15, s["uuid"], b"1"), (10, 1, 2, 15, lone["uuid"], b"2")])
    assert value(scrape(a), "relay_cluster_obituaries_total") == 0
    # The voice page on A finds its partner gone, as on one node.
    voice.send(page_frame(11, 3, 3, 9000, "after"))
    assert page_frames(voice, 1, T(5)) == [(10, 58299 & 0xFF, 9000, b"")]
    for c in (voice, mobile, lone_page, proxy):
        c.close()
