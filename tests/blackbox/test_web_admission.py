"""The pages' /ws endpoint: admission by cookie, the reader, and how the hub attaches pages."""

import pytest
import websocket

from harness import SECRETS, UPGRADE, GameServer, Page, T, page_frame, seed_session

UNKNOWN_TOKEN = "U" * 63 + "-"
SECRETS.add(UNKNOWN_TOKEN)


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.fixture
def proxy(web):
    gs = GameServer(web, "proxy-1")
    gs.sync()
    yield gs
    gs.close()


KEEP_ALIVE_UPGRADE = [("Connection", "keep-alive, Upgrade"), ("Upgrade", "WebSocket"),
                      ("Sec-WebSocket-Version", "13"), ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]

# (method, path, headers, cookie: None / "" / "unknown" / "voice" / "mobile", status, body, store looked up)
ANSWERS = [
    ("GET", "/ws", UPGRADE, None, 401, b"Unauthorized", False),
    ("GET", "/ws", UPGRADE, "", 401, b"Unauthorized", False),
    ("POST", "/ws", [], None, 401, b"Unauthorized", False),
    ("GET", "/wsx", UPGRADE, None, 401, b"Unauthorized", False),
    ("GET", "/ws", UPGRADE, "unknown", 401, b"Unauthorized", True),
    ("GET", "/ws", [], "voice", 426, b"Upgrade Required", True),
    ("HEAD", "/ws", UPGRADE, "voice", 426, b"", True),
    ("GET", "/ws/a", UPGRADE, "voice", 404, b"Cannot GET /ws/a", True),
    ("GET", "/ws", KEEP_ALIVE_UPGRADE, "mobile", 101, b"", True),
    ("GET", "/WS/", UPGRADE, "voice", 101, b"", True),
]


@pytest.mark.parametrize("method,path,headers,cookie,status,body,looked_up", ANSWERS,
                         ids=[f"{a[0]} {a[1]} {a[3]} {len(a[2])}h" for a in ANSWERS])
def test_admission_answers(web, players, method, path, headers, cookie, status, body, looked_up):
    s = seed_session(players, voice=True, mobile=True)
    token = {"unknown": UNKNOWN_TOKEN, "voice": s.get("voice"), "mobile": s.get("mobile")}.get(cookie, cookie)
    hdrs = list(headers) + ([("Cookie", f"token={token}")] if token is not None else [])
    since = web.mark()
    resp = web.http(method, path, hdrs)
    assert (resp.status, resp.body) == (status, body), resp
    if status == 401:
        errs = web.logs_until_barrier(lambda e: e["msg"].startswith("err"), since=since, t="mongo")
        if looked_up:
            assert errs and errs[0]["level"] == "warning", errs
        else:
            assert errs == []


def test_attach_logs_without_the_token(web, players):
    s = seed_session(players)
    since = web.mark()
    page = Page(web, s["voice"])
    page.sync(voice=True)
    web.wait_for_log(lambda e: e["msg"].startswith("finish client"), since=since)
    lines = [(e["level"], e["msg"]) for e in web.find_logs(since=since, t="web")]
    i = lines.index(("debug", f"getClientByUuid {s['uuid']}"))
    j = lines.index(("info", "voice"), i)
    assert any(lvl == "debug" and msg.startswith("finish client") for lvl, msg in lines[j:])
    page.close()


def test_text_and_short_messages_are_dropped(web, players):
    s = seed_session(players)
    page = Page(web, s["voice"])
    page.sync(voice=True)
    since = web.mark()
    page.send_text("hi")
    web.wait_for_log(since=since, msg="websocket message received of type 1", level="info", t="web")
    page.send(b"\x0b\x01\x01\x00")
    web.wait_for_log(since=since, msg="message received [11 1 1 0]", level="info", t="web")
    web.wait_for_log(since=since, level="warning", t="web")
    page.expect_nothing(T(0.5))
    page.sync(voice=True)
    page.close()


@pytest.mark.parametrize("how,read_error", [("1000", True), ("nocode", True), ("1001", False), ("drop", False)])
def test_page_end_is_swept_and_logged_by_close_code(web, players, proxy, how, read_error):
    s = seed_session(players)
    page = Page(web, s["voice"])
    page.sync(voice=True)
    since = web.mark()
    if how == "drop":
        page.drop()
    elif how == "nocode":
        page.ws.send(b"", websocket.ABNF.OPCODE_CLOSE)
        page.ws.settimeout(T(2))
        try:
            page.ws.recv_data(control_frame=True)  # the echoed close
        except Exception:
            pass
        page.drop()
    else:
        page.close(int(how))
    notice = proxy.recv(uuid=s["uuid"])
    assert (notice.status, notice.cmd_id, notice.dest, notice.cmd_number, notice.args) == (10, 1, 2, 15, b"2")
    web.wait_for_log(lambda e: e["msg"].startswith("delete client"), since=since, t="web")
    errors = web.find_logs(lambda e: e["msg"].startswith("read error:"), since=since)
    if read_error:
        assert len(errors) == 1 and (errors[0]["level"], errors[0]["t"]) == ("info", "web"), errors
    else:
        assert errors == []


def test_second_connection_with_the_same_cookie_takes_over(web, players, proxy):
    s = seed_session(players)
    first = Page(web, s["voice"])
    first.sync(voice=True)
    second = Page(web, s["voice"])
    second.sync(voice=True)

    since = web.mark()
    first.send(page_frame(11, 0x31, 1, 4321))
    web.wait_for_log(since=since, msg="message received [11 49 1 225 16]")
    first.expect_nothing()
    first.close()
    # A connection that no record holds writes no sweep line and sends no notice.
    web.wait_for_log(since=since, msg="read error: websocket: close 1000 (normal)")
    assert web.logs_until_barrier(lambda e: e["msg"].startswith("client "), since=since) == []
    proxy.expect_nothing(uuid=s["uuid"])

    second.sync(voice=True)
    second.close()
    assert proxy.recv(uuid=s["uuid"]).args == b"2"
