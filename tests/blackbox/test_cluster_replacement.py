"""A second connection for a key held already (the same page cookie, the same game server name)
takes the key over, on the same node or on another: frames reach the newer connection only; the
older one stays open, and its close sends no disconnection notice and unregisters nothing, while
the newer one's close does both. The single backend shows that this is what one node does."""

import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from cluster import ready_nodes
from harness import GameServer, Page, T, game_frame, page_frame, parse_to_page, seed_session

SETTLE = 0.3  # a claim's round trip through the engine, with room to spare (none on one node)


@pytest.fixture(scope="module")
def single(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.fixture(scope="module")
def two(module_nats, module_backend_factory):
    with ready_nodes(module_backend_factory, module_nats, 2, debug=True) as nodes:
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
