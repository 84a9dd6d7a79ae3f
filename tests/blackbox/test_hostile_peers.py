"""Peers that misbehave, on purpose or not: oversized messages, pages that stop reading, a store
that goes silent, HTTP clients that never finish, descriptors running out, protocol violations.
None of them may crash the process, take its memory or hold up anybody else's traffic."""

import os
import socket
import threading
import time

import pytest
import websocket

from harness import (GameServer, MongoFaultProxy, game_servers, Page, T, client_frame, connect_pair, game_frame, new_uuid,
                     page_frame, seed_session, sha256hex)

MIB = 1 << 20


def limits_config(b, extra_web: str = "", timeouts: str = "") -> str:
    """The default config with keys added to servers.web (it ends the file) and a timeouts section."""
    text = b.default_config() + extra_web
    if timeouts:
        text += "timeouts:\n" + timeouts
    return text


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.fixture(scope="module")
def quiet(module_backend_factory):
    """At the info level that users run: megabytes of game frames write no line there."""
    return module_backend_factory.start(debug=False)


@pytest.fixture
def servers(quiet):
    """Game servers on the quiet backend, closed after the test."""
    yield from game_servers(quiet, wait_unregistered=False)


def closed_lines(backend) -> list[dict]:
    return backend.grep("connection closed:")


def stuck_voice_page(backend, players) -> tuple[str, Page]:
    """A player whose voice page is attached and then never reads again; its small receive
    buffer makes the backend's writes to it stall soon."""
    s = seed_session(players)
    page = Page(backend, s["voice"], receive_buffer=4096)
    page.sync(voice=True)
    return s["uuid"], page


def wait_until(predicate, timeout: float, step: float = 0.05) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


# ---------------------------------------------------------------- oversized messages

OVERSIZED = [
    # what the header declares, the payload bytes that follow it
    pytest.param(1 << 40, b"", id="1TiB-declared"),
    pytest.param(1 << 30, b"\0" * (2 * MIB), id="1GiB-declared-2MiB-sent"),
]


def open_page(web, players, pages):
    """A voice page, and what its end leaves in the log."""
    _, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    return voice, lambda since: web.wait_for_log(lambda e: e["msg"].startswith("delete client"), since=since, t="web")


def open_game_server(web, players, pages):
    """A game server, and what its end leaves in the log."""
    gs = GameServer(web, "huge-" + new_uuid()[:8])
    gs.sync()
    return gs, lambda since: web.wait_for_log(since=since, msg=f"connection unregistered {gs.name} {gs.name}")


@pytest.mark.parametrize("peer", [open_page, open_game_server], ids=["page", "game-server"])
@pytest.mark.parametrize("declared,payload", OVERSIZED)
def test_peer_declaring_a_huge_message_is_closed_with_1009(web, players, pages, peer, declared, payload):
    conn, ended = peer(web, players, pages)
    rss_before = web.rss_kib()
    since = web.mark()
    try:
        conn.send_raw(client_frame(0x2, payload, declared=declared))
    except OSError:
        pass  # the backend may close while the payload is still on its way
    assert conn.close_code(T(5)) == 1009
    assert web.alive()
    assert web.rss_kib() - rss_before < 8 * 1024, "memory grew with the declared length"
    ended(since)


def test_message_growing_past_the_limit_in_fragments_is_closed_with_1009(web, players, pages):
    _, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    chunk = b"a" * (400 * 1024)
    try:
        voice.send_raw(client_frame(0x2, chunk, fin=False))
        for _ in range(3):
            voice.send_raw(client_frame(0x0, chunk, fin=False))
    except OSError:
        pass
    assert voice.close_code(T(5)) == 1009


# ---------------------------------------------------------------- slow consumers

def test_page_that_stops_reading_is_closed_without_holding_up_other_traffic(quiet, players, pages, servers):
    proxy, lobby = servers("proxy-1"), servers("lobby-1")
    stuck_player, stuck = stuck_voice_page(quiet, players)
    healthy_player, healthy, _ = connect_pair(quiet, players, mobile=False)
    pages += [stuck, healthy]
    before = len(closed_lines(quiet))

    big = b"x" * 60000
    delivered = answered = 0
    deadline = time.monotonic() + T(20)
    closed = []
    while time.monotonic() < deadline and not closed:
        for _ in range(8):
            proxy.send(game_frame(10, 1, 2, stuck_player, 4242, big))
        proxy.send(game_frame(10, 2, 2, healthy_player, 4242, b"ok"))
        lobby.send(game_frame(11, delivered, 1, healthy_player, 10))
        assert healthy.recv(T(2)).args == b"ok", "the healthy page stopped receiving"
        delivered += 1
        assert lobby.recv(T(2), uuid=healthy_player).args == b"1", "lobby-1 stopped being answered"
        answered += 1
        closed = closed_lines(quiet)[before:]
    assert closed, "the stuck page was never closed"
    assert len(closed) == 1 and (closed[0]["level"], closed[0]["t"]) == ("warning", "web"), closed
    assert "outgoing queue over 1048576 bytes" in closed[0]["msg"]
    assert closed[0]["msg"].split()[2].startswith("127.0.0.1:")

    # The stuck page ends as a dropped one: the proxy is told, the healthy page goes on.
    deadline = time.monotonic() + T(5)
    while True:
        frame = proxy.recv(max(0.1, deadline - time.monotonic()), uuid=stuck_player)
        if frame.cmd_number == 15:
            break
    assert (frame.status, frame.cmd_id, frame.dest, frame.args) == (10, 1, 2, b"2")
    proxy.send(game_frame(10, 3, 2, healthy_player, 4242, b"still"))
    assert healthy.recv(T(2)).args == b"still"
    assert delivered > 0 and answered > 0


def test_flood_to_a_page_that_does_not_read_keeps_memory_bounded(quiet, players, pages):
    s = seed_session(players, mobile=True)
    voice = Page(quiet, s["voice"], receive_buffer=4096)
    voice.sync(voice=True)
    mobile = Page(quiet, s["mobile"])
    mobile.sync(voice=False)
    pages += [voice, mobile]
    flooder = "127.0.0.1:%d" % mobile.ws.sock.getsockname()[1]
    rss_before = quiet.rss_kib()
    peak = [rss_before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], quiet.rss_kib())
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    before = len(closed_lines(quiet)), len(quiet.grep("write:"))
    # Each page frame is logged byte by byte at info: small frames keep the log to a few MiB.
    frame = page_frame(10, 7, 2, 4242, b"y" * 8000)
    try:
        deadline = time.monotonic() + T(6)
        while time.monotonic() < deadline and len(closed_lines(quiet)) == before[0]:
            for _ in range(50):
                mobile.send(frame)
            mobile.drain(0.01)
    except (OSError, AssertionError, ConnectionError, websocket.WebSocketException):
        pass  # the mobile page may be closed in turn when it cannot read fast enough
    finally:
        stop.set()
        sampler.join()
    # The flooding page answers for its flood (past its rate, or past its share of the other
    # page's queue), not the page that does not read.
    closed = closed_lines(quiet)[before[0]:]
    assert closed, "the flooding page was never closed"
    assert all(line["msg"].split()[2] == flooder for line in closed), closed
    assert peak[0] - rss_before < 48 * 1024, f"RSS grew by {peak[0] - rss_before} KiB"
    writes = len(quiet.grep("write:")) - before[1]
    assert writes < 200, f"{writes} write warnings"


def test_write_that_makes_no_progress_closes_the_connection(backend_factory, players):
    # A queue bound far above what the kernel buffers hold, so the stall time decides.
    b = backend_factory.start(debug=False, config=lambda b: limits_config(b, "    max_queue_bytes: 67108864\n",
                                                                           "  write_stall: 1\n"))
    uuid, voice = stuck_voice_page(b, players)
    proxy = GameServer(b, "proxy-1")
    proxy.sync()
    try:
        for _ in range(60):  # a few MiB: more than the socket buffers take, far below the queue bound
            proxy.send(game_frame(10, 1, 2, uuid, 4242, b"z" * 60000))
        assert wait_until(lambda: closed_lines(b), T(10)), "the stalled page was never closed"
        line = closed_lines(b)[0]
        assert "no write progress for 1000 ms" in line["msg"], line
    finally:
        voice.close()
        proxy.close()


# ---------------------------------------------------------------- the ping

@pytest.mark.slow
def test_periodic_ping_reaches_pages_on_time_despite_a_stuck_page(web, players, pages, game):
    proxy = game("proxy-1")
    stuck_player, stuck = stuck_voice_page(web, players)
    others = [connect_pair(web, players, mobile=False)[1] for _ in range(5)]
    pages += [stuck, *others]
    # Fill the stuck page's socket without reaching its queue bound.
    for _ in range(10):
        proxy.send(game_frame(10, 1, 2, stuck_player, 4242, b"s" * 60000))
    for page in others:
        page.pings = 0
    started = time.monotonic()
    for page in others:
        if page.pings == 0:
            page.recv(T(35) - (time.monotonic() - started), skip_ping=False)
    # Every page got this pass's ping within moments of the first one.
    assert time.monotonic() - started < T(33)


# ---------------------------------------------------------------- a silent store

def test_store_that_goes_silent_after_admission_holds_up_only_its_page(backend_factory, ferret, players):
    stalled = seed_session(players)
    proxy = MongoFaultProxy(ferret["port"], stall_marker=sha256hex(stalled["voice"]).encode(), pass_first=1)

    def config(b):
        return limits_config(b, timeouts="  store_operation: 3\n").replace(f'port: "{ferret["port"]}"',
                                                                           f'port: "{proxy.port}"')

    b = backend_factory.start(config=config)
    try:
        _, voice, mobile = connect_pair(b, players)
        since = b.mark()
        page = Page(b, stalled["voice"])  # admitted; its register look-up then hangs
        assert wait_until(lambda: proxy.stalled == 1, T(5))
        started = time.monotonic()
        for i in range(20):
            voice.send(page_frame(10, i, 3, 4242, b"relay"))
            assert mobile.recv(T(2)).args == b"relay"
        assert time.monotonic() - started < 2.5, "relaying waited on the silent store"
        line = b.wait_for_log(lambda e: e["msg"].startswith("err "), since=since, t="mongo", timeout=T(10))
        assert line["level"] == "info"
        assert time.monotonic() - started < T(6), "the store operation was not bounded"
        b.wait_for_log(since=since, msg="invalid", t="web")
        page.expect_nothing(0.3)  # open, unattached
        for p in (page, voice, mobile):
            p.close()
    finally:
        proxy.close()


# ---------------------------------------------------------------- HTTP clients that never finish

@pytest.fixture(scope="module")
def quick(module_backend_factory):
    """A backend with short HTTP limits, so that the waits are seconds."""
    return module_backend_factory.start(
        config=lambda b: limits_config(b, timeouts="  request_head: 1.5\n  keep_alive_idle: 1.5\n"))


def closed_after(sock: socket.socket, limit: float, trickle: bytes = b"") -> float | None:
    """Seconds until the backend ends the connection (None if it does not within `limit`),
    sending `trickle` a byte at a time meanwhile."""
    started = time.monotonic()
    sock.settimeout(0.25)
    sent = 0
    while time.monotonic() - started < limit:
        if sent < len(trickle):
            try:
                sock.sendall(trickle[sent:sent + 1])
            except OSError:
                return time.monotonic() - started
            sent += 1
        try:
            if sock.recv(65536) == b"":
                return time.monotonic() - started
        except socket.timeout:
            continue
        except OSError:
            return time.monotonic() - started
    return None


@pytest.mark.parametrize("what,trickle", [
    ("silent", b""),
    ("trickling head", b"GET /v1/voice/abc HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100),
])
def test_request_head_must_arrive_in_time(quick, what, trickle):
    with socket.create_connection(("127.0.0.1", quick.web_port)) as sock:
        took = closed_after(sock, T(6), trickle)
    assert took is not None, f"{what}: still open"
    assert 1.0 < took < T(4), f"{what}: closed after {took:.2f}s"


def test_idle_keep_alive_connection_is_closed(quick):
    with socket.create_connection(("127.0.0.1", quick.web_port)) as sock:
        sock.sendall(b"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        sock.settimeout(T(3))
        assert sock.recv(65536).startswith(b"HTTP/1.1 404")
        took = closed_after(sock, T(6))
    assert took is not None and 1.0 < took < T(4), took


def test_accept_failing_for_want_of_descriptors_warns_once_and_recovers(backend_factory):
    b = backend_factory.create(mongo=True)
    b.write_files(b.default_config(), b.default_settings())
    # Room for what the process opens at start (a few per I/O thread) and a few dozen more.
    contexts = max(2, len(os.sched_getaffinity(0)))
    b.start(open_files=40 + 4 * contexts)
    since = b.mark()
    held = []
    try:
        for _ in range(120):
            held.append(socket.create_connection(("127.0.0.1", b.web_port), timeout=T(2)))
        b.wait_for_log(lambda e: e["msg"].startswith("accept on "), since=since, t="web", timeout=T(5))
        time.sleep(0.5)  # the pause goes on while descriptors are out
    finally:
        for s in held:
            s.close()
    assert b.http("GET", "/nope", timeout=T(10)).status == 404
    warnings = b.find_logs(lambda e: e["msg"].startswith("accept on "), since=since)
    assert len(warnings) == 1 and warnings[0]["level"] == "warning", warnings
    assert "Too many open files" in warnings[0]["msg"]


# ---------------------------------------------------------------- the closing handshake

def test_unmasked_frame_unregisters_the_game_server_even_if_it_never_closes_tcp(backend_factory):
    b = backend_factory.start(debug=True)  # a log of its own: short, so that looking at it is quick
    gs = GameServer(b, "unmasked")
    gs.sync()
    gs.send_raw(client_frame(0x2, b"x", masked=False))
    started = time.monotonic()
    line = "connection unregistered unmasked unmasked"
    assert wait_until(lambda: b.grep(line), T(3), step=0.01), "never unregistered"
    assert time.monotonic() - started < T(2)
    gs.drop()
