"""The game servers' listener: admission answers, the reader's handling of messages and closes,
and the registry of game servers by name."""

import time

import pytest
import websocket

from harness import UPGRADE, GameServer, T, game_frame

TEXT = "text/plain; charset=utf-8"


@pytest.fixture(scope="module")
def mc(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.fixture
def servers(mc):
    """Connects game servers to the shared backend; closes them after the test."""
    made = []

    def connect(name="proxy-1", **kw):
        gs = GameServer(mc, name, **kw)
        made.append(gs)
        gs.sync()
        return gs

    yield connect
    # Wait for the removal of each name's last holder, so the next test finds the names free.
    holders = {gs.name: gs for gs in made}
    holders = {name: gs for name, gs in holders.items() if gs.ws.connected}
    since = mc.mark()
    for gs in made:
        gs.close()
    for name in holders:
        mc.wait_for_log(since=since, msg=f"connection unregistered {name} {name}")


def restart(b, name="lobby-1"):
    resp = b.http("GET", f"/v1/minecraft/{b.access_key}/{name}")
    assert (resp.status, resp.body) == (200, b"OK")


NO_KEY_HEADERS = [("Connection", "Upgrade"), ("Upgrade", "websocket")]
OLD_VERSION = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "8"),
               ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]
KEEP_ALIVE_UPGRADE = [("Connection", "keep-alive, Upgrade"), ("Upgrade", "WebSocket"),
                      ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]

# (method, path with {K} for the right key, headers, status, body, Sec-WebSocket-Version expected)
ANSWERS = [
    ("GET", "/ws?s=proxy-1", UPGRADE, 401, b"Unauthorized", None),
    ("GET", "/ws?s=proxy-1&ak={KU}", UPGRADE, 401, b"Unauthorized", None),
    ("GET", "/ws?s=proxy-1&ak={K}x", UPGRADE, 401, b"Unauthorized", None),
    ("POST", "/ws", [], 401, b"Unauthorized", None),
    ("GET", "/wsx", [], 401, b"Unauthorized", None),
    ("GET", "/ws?ak={K}", [], 426, b"Upgrade Required", None),
    ("GET", "/ws?ak={K}", NO_KEY_HEADERS, 426, b"Upgrade Required", "13"),
    ("GET", "/ws?ak={K}", OLD_VERSION, 426, b"Upgrade Required", "13"),
    ("HEAD", "/ws?ak={K}", UPGRADE, 426, b"", "13"),
    ("POST", "/ws?ak={K}", UPGRADE, 405, b"Method Not Allowed", None),
    ("GET", "/ws/a?ak={K}", UPGRADE, 404, b"Cannot GET /ws/a", None),
    ("GET", "/wsx?ak={K}", UPGRADE, 404, b"Cannot GET /wsx", None),
    ("GET", "/x", [], 404, b"Cannot GET /x", None),
    ("DELETE", "/x?ak={K}", UPGRADE, 404, b"Cannot DELETE /x", None),
    ("GET", "/WS/?ak={K}", UPGRADE, 101, b"", None),
    ("GET", "/ws?ak={K}", KEEP_ALIVE_UPGRADE, 101, b"", None),
]


@pytest.mark.parametrize("method,path,headers,status,body,version", ANSWERS,
                         ids=[f"{a[0]} {a[1]} {len(a[2])}h" for a in ANSWERS])
def test_listener_answers(mc, method, path, headers, status, body, version):
    path = path.format(K=mc.access_key, KU=mc.access_key.upper())
    resp = mc.mc_http(method, path, headers)
    assert (resp.status, resp.body) == (status, body), resp
    if status != 101:
        assert resp.header("Content-Type") == TEXT
        assert resp.header("Sec-WebSocket-Version") == version
    else:
        assert resp.header("Sec-WebSocket-Accept") == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="


@pytest.mark.parametrize("query,expected", [("?ak=wrong", "server name "), ("?s=lobby-1&ak=wrong", "server name lobby-1")])
def test_admission_logs_the_server_name_before_refusing(mc, query, expected):
    since = mc.mark()
    resp = mc.mc_http("GET", f"/ws{query}", UPGRADE)
    assert resp.status == 401
    mc.wait_for_log(lambda e: e["msg"].startswith("server name"), since=since)
    lines = mc.find_logs(lambda e: e["msg"].startswith("server name"), since=since, t="minecraft")
    assert lines and lines[0]["msg"] == expected and lines[0]["level"] == "info", lines


def test_paths_outside_ws_skip_the_admission(mc):
    since = mc.mark()
    assert mc.mc_http("GET", "/x").status == 404
    assert mc.logs_until_barrier(since=since) == []


def test_connected_server_is_found_by_name(mc, servers):
    since = mc.mark()
    proxy = servers("proxy-1", c="c-proxy")
    line = mc.wait_for_log(lambda e: e["msg"].startswith("connection registered  c-proxy"),
                           since=since, level="debug", t="minecraft")
    assert mc.access_key not in line["raw"]
    restart(mc, "lobby-1")
    assert proxy.recv(uuid=b"").args == b"lobby-1"


def test_text_message_is_dropped_and_the_connection_stays(mc, servers):
    gs = servers("lobby-1")
    since = mc.mark()
    gs.send_text("hello")
    mc.wait_for_log(since=since, msg="websocket message received of type 1", level="warning", t="minecraft")
    gs.sync()


def test_short_frame_is_dropped_and_a_header_only_frame_is_routed(mc, servers):
    gs = servers("lobby-1")
    since = mc.mark()
    gs.send(game_frame(11, 7, 1, "u" * 32, 99)[:39])
    mc.wait_for_log(since=since, level="warning", t="minecraft")
    frame = game_frame(11, 7, 1, "u" * 32, 99)
    assert len(frame) == 40
    gs.send(frame)
    reply = gs.recv(uuid="u" * 32)
    assert (reply.status, reply.cmd_id, reply.dest, reply.cmd_number, reply.args) == (16, 7, 0, 99, b"default")


@pytest.mark.parametrize("how,read_error", [("1000", True), ("1001", False), ("drop", False)])
def test_server_end_unregisters_it(mc, how, read_error):
    gs = GameServer(mc, "proxy-1")
    gs.sync()
    since = mc.mark()
    if how == "drop":
        gs.drop()
    else:
        gs.close(int(how))
    mc.wait_for_log(since=since, msg="connection unregistered proxy-1 proxy-1", level="debug", t="minecraft")
    # The reader logs its read error before it hands the connection to the hub.
    errors = mc.find_logs(lambda e: e["msg"].startswith("read error:"), since=since)
    if read_error:
        assert len(errors) == 1 and errors[0]["level"] == "warning" and errors[0]["t"] == "minecraft", errors
        assert "1000" in errors[0]["msg"]
    else:
        assert errors == []
    since = mc.mark()
    restart(mc)
    mc.wait_for_log(since=since, msg="mc client nil", level="warning", t="minecraft")


def test_second_server_under_a_name_replaces_the_first(mc, servers):
    first = servers("proxy-1", c="first")
    second = servers("proxy-1", c="second")
    restart(mc, "a-1")
    assert second.recv(uuid=b"").args == b"a-1"
    first.expect_nothing()
    # The replaced one is still routed on its own connection.
    first.sync()

    since = mc.mark()
    first.close()
    time.sleep(T(0.7))  # the hub's turn to take the first one's end
    assert mc.logs_until_barrier(lambda e: e["msg"].startswith("connection unregistered"), since=since) == []
    restart(mc, "a-2")
    assert second.recv(uuid=b"").args == b"a-2"


def test_second_servers_end_leaves_the_name_unregistered(mc, servers):
    first = servers("proxy-1", c="first")
    second = servers("proxy-1", c="second")
    since = mc.mark()
    second.close()
    mc.wait_for_log(since=since, msg="connection unregistered proxy-1 proxy-1")
    restart(mc, "b-1")
    mc.wait_for_log(since=since, msg="mc client nil")
    first.expect_nothing()


def test_server_name_is_case_sensitive(mc, servers):
    servers("Proxy-1")
    since = mc.mark()
    restart(mc)
    mc.wait_for_log(since=since, msg="mc client nil")


def test_empty_access_key_refuses_every_game_server(backend_factory):
    b = backend_factory.start(config=lambda b: b.default_config().replace(f'access_key: "{b.access_key}"',
                                                                         'access_key: ""'))
    b.wait_for_log(msg="access_key is empty: every game server is refused")
    warnings = b.logs_until_barrier(msg="access_key is empty: every game server is refused")
    assert len(warnings) == 1 and warnings[0]["level"] == "warning" and warnings[0]["t"] == "minecraft"
    for path in ("/ws?s=proxy-1&ak=", "/ws?s=proxy-1", "/ws?ak=x"):
        assert b.mc_http("GET", path, UPGRADE).status == 401, path
    with pytest.raises(websocket.WebSocketBadStatusException):
        GameServer(b, "proxy-1", key="")
    assert b.http("GET", "/v1/minecraft/x/lobby-1").status == 401
