"""Values that game servers and restart callers choose reach the log redacted: never the access
key, never what follows an odd character. (conftest's scan of every backend's stderr for the
access key backs every case here up.)"""

import pytest

from harness import UPGRADE, GameServer


@pytest.fixture(scope="module")
def mc(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.mark.parametrize("query,name", [
    ("s=lobby-1;ak={key}", "lobby-1[redacted]"),     # ';' is no separator: s holds the key
    ("s=lobby-1%26ak%3D{key}", "lobby-1[redacted]"),  # decoded, s holds "&ak=" and the key
    ("s={key}&ak={key}x", "[redacted]"),
    ("s=lobby%0Alevel%3Derror&ak=x", "lobby[redacted]"),  # a line break cannot forge a line
    ("ak=x", ""),  # a missing s is logged empty
], ids=["semicolon", "encoded-ampersand", "key-as-name", "line-break", "no-name"])
def test_server_name_line_of_a_refused_server(mc, query, name):
    since = mc.mark()
    assert mc.mc_http("GET", "/ws?" + query.format(key=mc.access_key), UPGRADE).status == 401
    # Lines keep their order per thread only: the barrier's request may be served on another thread
    # and written first, so the line is awaited before the barrier looks for others.
    mc.wait_for_log(lambda e: e["msg"].startswith("server name") and "log-barrier" not in e["msg"], since=since)
    lines = mc.logs_until_barrier(lambda e: e["msg"].startswith("server name"), since=since)
    assert [(e["msg"], e["level"], e["t"]) for e in lines] == [(f"server name {name}", "info", "minecraft")], lines
    assert mc.access_key not in mc.stderr()


def test_admitted_server_with_the_key_in_its_name_and_c(mc):
    key = mc.access_key
    since = mc.mark()
    gs = GameServer(mc, f"lobby-{key}", c=key)
    gs.sync()
    registered = mc.wait_for_log(lambda e: e["msg"].startswith("connection registered "), since=since,
                                 level="debug", t="minecraft")
    assert registered["msg"].startswith("connection registered  [redacted] 127.0.0.1:"), registered
    names = mc.find_logs(lambda e: e["msg"].startswith("server name"), since=since)
    assert [e["msg"] for e in names] == ["server name lobby-[redacted]"]
    since = mc.mark()
    gs.close()
    mc.wait_for_log(since=since, msg="connection unregistered lobby-[redacted] lobby-[redacted]", level="debug")
    assert key not in mc.stderr()


@pytest.mark.parametrize("name,host,logged", [
    ("x{key}", None, "x[redacted] 127.0.0.1:{port}"),
    ("lobby-1", "{key}.example.test", "lobby-1 [redacted].example.test"),
    ("lobby%0A1", "relay.example.test:8443", "lobby[redacted] relay.example.test:8443"),
    ("lobby-1", "relay.example.test/{key}", "lobby-1 relay.example.test[redacted]"),
], ids=["key-in-name", "key-in-host", "odd-name", "odd-host"])
def test_restart_line(mc, name, host, logged):
    key = mc.access_key
    headers = [] if host is None else [("X-Forwarded-Host", host.format(key=key))]
    since = mc.mark()
    assert mc.http("GET", f"/v1/minecraft/{key}/{name.format(key=key)}", headers).status == 200
    lines = mc.logs_until_barrier(lambda e: e["msg"].startswith("RestartServer msg"), since=since)
    expected = f"RestartServer msg {logged.format(port=mc.web_port)} 127.0.0.1"
    assert [e["msg"] for e in lines] == [expected], lines
    assert key not in mc.stderr()
