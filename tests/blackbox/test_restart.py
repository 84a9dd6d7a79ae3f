"""The restart route: key check, the order the proxy receives, the log line."""

import pytest

from harness import GameServer, T, close_game_servers


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.fixture
def proxy_and_lobby(web):
    servers = [GameServer(web, "proxy-1"), GameServer(web, "lobby-1")]
    for gs in servers:
        gs.sync()
    yield servers
    close_game_servers(web, servers)


def order(name: bytes) -> bytes:
    return bytes([10, 0, 0, 0, 0, 10]) + bytes(32) + b"\x31\x82" + name


def restart_lines(b, since):
    return b.logs_until_barrier(lambda e: e["msg"].startswith("RestartServer msg"), since=since)


@pytest.mark.parametrize("method,headers,host", [
    ("GET", [], None),
    ("HEAD", [], None),
    ("GET", [("X-Forwarded-Host", "relay.example.test")], "relay.example.test"),
    ("GET", [("X-Forwarded-Host", "")], None),
])
def test_order_reaches_the_proxy(web, proxy_and_lobby, method, headers, host):
    proxy, lobby = proxy_and_lobby
    since = web.mark()
    resp = web.http(method, f"/v1/minecraft/{web.access_key}/lobby-1", headers)
    assert (resp.status, resp.body) == (200, b"" if method == "HEAD" else b"OK")
    frame = proxy.recv(uuid=b"")
    assert frame.raw == order(b"lobby-1") and len(frame.raw) == 47
    lobby.expect_nothing(T(0.3))

    web.wait_for_log(lambda e: e["msg"].startswith("RestartServer msg"), since=since)
    lines = restart_lines(web, since)
    assert len(lines) == 1 and (lines[0]["level"], lines[0]["t"]) == ("info", "minecraft")
    words = lines[0]["msg"].split(" ")
    assert words[:3] == ["RestartServer", "msg", "lobby-1"] and words[4:] == ["127.0.0.1"], words
    if host:
        assert words[3] == host
    else:
        assert words[3] in ("127.0.0.1", f"127.0.0.1:{web.web_port}"), words


@pytest.mark.parametrize("key", ["upper", "longer", "shorter", "encoded"])
def test_wrong_key_is_refused_silently(web, proxy_and_lobby, key):
    proxy, _ = proxy_and_lobby
    k = web.access_key
    presented = {"upper": k.upper(), "longer": k + "x", "shorter": k[:-1],
                 "encoded": "".join(f"%{ord(c):02X}" for c in k[:3]) + k[3:]}[key]
    since = web.mark()
    resp = web.http("GET", f"/v1/minecraft/{presented}/lobby-1")
    assert (resp.status, resp.body) == (401, b"Unauthorized")
    proxy.expect_nothing(T(0.5))
    assert restart_lines(web, since) == []


def test_order_without_a_proxy_is_answered_ok(web):
    since = web.mark()
    resp = web.http("GET", f"/v1/minecraft/{web.access_key}/lobby-1")
    assert (resp.status, resp.body) == (200, b"OK")
    web.wait_for_log(since=since, msg="mc client nil")


def test_order_for_any_name_goes_to_the_proxy(web, proxy_and_lobby):
    proxy, _ = proxy_and_lobby
    name = "survival-%C3%A9"  # the raw segment travels as sent
    assert web.http("GET", f"/v1/minecraft/{web.access_key}/{name}").status == 200
    assert proxy.recv(uuid=b"").raw == order(name.encode())
