"""What one disconnection costs: the sweep touches only the record that held the connection and
the records left without one, however many players are connected."""

import base64
import os
import resource
import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from cluster import with_web_settings
from harness import T, GameServer, Page, game_frame, new_uuid, seed_session

PLAYERS = 2000
WINDOW = 100  # FerretDB scans the collection for every look-up: keep it small while pages connect


def open_page(port: int, token: str) -> socket.socket:
    """A page's WebSocket, opened by hand (cheaper than a client object per page); it never reads again."""
    key = base64.b64encode(os.urandom(16)).decode()
    sock = socket.create_connection(("127.0.0.1", port), timeout=T(10))
    sock.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\nCookie: token={token}\r\n\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = sock.recv(4096)
        assert chunk, "connection closed during the handshake"
        answer += chunk
    assert answer.startswith(b"HTTP/1.1 101"), answer
    return sock


def sweep_lines(backend, since: int) -> list[tuple[str, str]]:
    """The sweep's lines after `since`, as (first words, uuid of the record) pairs."""
    out = []
    for e in backend.logs_until_barrier(since=since):
        for head in ("client unregister", "delete voiceConn", "delete mobileConn", "client after updating",
                     "delete client"):
            if e["msg"].startswith(head + " {Uuid:"):
                out.append((head, e["msg"][len(head) + 7:].split()[0]))
    return out


def wait_for_attached(backend, count: int):
    deadline = time.monotonic() + T(60)
    while len(backend.grep("level=info msg=voice ")) < count:
        assert time.monotonic() < deadline, f"not all of {count} pages were attached"
        time.sleep(0.05)


@pytest.fixture
def crowd(backend_factory, players):
    """A quiet backend with PLAYERS voice pages attached, their documents gone again."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * PLAYERS)), hard))
    # Every page comes from this test's one address: the cap on connections per address is off.
    b = backend_factory.start(debug=True, config=lambda b: with_web_settings(
        b.default_config(debug=True), {"max_connections_per_address": 0}))
    socks = []
    with ThreadPoolExecutor(8) as pool:
        for start in range(0, PLAYERS, WINDOW):
            sessions = [seed_session(players) for _ in range(WINDOW)]
            socks += pool.map(lambda s: open_page(b.web_port, s["voice"]), sessions)
            # The register look-up runs after the 101: the documents go only once their pages are attached.
            wait_for_attached(b, start + WINDOW)
            players.delete_many({"uuid": {"$in": [s["uuid"] for s in sessions]}})
    yield b
    for s in socks:
        s.close()
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_one_disconnection_among_many_players_touches_its_own_record_only(crowd, players):
    proxy = GameServer(crowd, "proxy-1")
    proxy.sync()
    s = seed_session(players)
    page = Page(crowd, s["voice"])
    page.sync(voice=True)

    # A game server's look-up leaves a record without pages behind; the next sweep removes it.
    lonely = new_uuid()
    proxy.send(game_frame(11, 1, 1, lonely, 10))
    assert proxy.recv(uuid=lonely).args == b"0"

    since = crowd.mark()
    page.close(1001)
    notice = proxy.recv(uuid=s["uuid"])
    assert (notice.status, notice.cmd_number, notice.args) == (10, 15, b"2")
    lines = sweep_lines(crowd, since)
    assert lines[:3] == [("client unregister", s["uuid"]), ("delete voiceConn", s["uuid"]),
                         ("client after updating", s["uuid"])], lines
    assert sorted(lines[3:]) == sorted([("delete client", s["uuid"]), ("delete client", lonely)]), lines

    # Gone: a look-up for it makes a new record.
    since = crowd.mark()
    proxy.send(game_frame(11, 2, 1, lonely, 10))
    assert proxy.recv(uuid=lonely).args == b"0"
    assert crowd.logs_until_barrier(since=since, msg="new client", t="web")
    proxy.close()
