"""One abusive peer costs only itself: a page that floods a busy game server or sends past its
rate is closed with 1008, not the peers it floods; close codes and the message limit are exact
at their edges."""

import struct
import time

import pytest
import websocket

from harness import GameServer, Page, T, client_frame, connect_pair, game_frame, page_frame, seed_session

# Limits that never bind, for tests about something else.
UNLIMITED_WEB = "    max_frames_per_second: 1000000\n    max_bytes_per_second: 1000000000\n"


def config_with(b, web: str = "", minecraft: str = "") -> str:
    """The default config with keys added to servers.web (it ends the file) and servers.minecraft."""
    text = b.default_config(debug=False) + web
    key_line = f"    access_key: \"{b.access_key}\"\n"
    return text.replace(key_line, key_line + minecraft)


def send_until_closed(page, frame: bytes, limit: int) -> int:
    """Sends `frame` up to `limit` times, stopping when the backend has closed the page."""
    sent = 0
    try:
        for sent in range(1, limit + 1):
            page.send(frame)
    except (OSError, websocket.WebSocketException):
        pass
    return sent


def closed_lines(backend, since: int = 0) -> list[dict]:
    return backend.find_logs(lambda e: e["msg"].startswith("connection closed:"), since=since)


def test_page_flooding_a_busy_proxy_is_closed_and_the_proxy_keeps_its_connection(backend_factory, players):
    b = backend_factory.start(debug=False, config=lambda b: config_with(b, UNLIMITED_WEB, "    max_queue_bytes: 2097152\n"))
    proxy = GameServer(b, "proxy-1", receive_buffer=4096)  # busy: it reads nothing for a while
    proxy.sync()
    flooder_uuid, flooder, _ = connect_pair(b, players, mobile=False)
    other_uuid, other, _ = connect_pair(b, players, mobile=False)
    since = b.mark()
    try:
        send_until_closed(flooder, page_frame(10, 1, 10, 4242, b"f" * 60000), 400)
        assert flooder.close_code(T(5)) == 1008
        line = b.wait_for_log(lambda e: e["msg"].startswith("connection closed:"), since=since, timeout=T(5))
        assert (line["level"], line["t"]) == ("warning", "web"), line
        assert "sent more than half of what" in line["msg"], line
        # The flooding page ends as any page does: the proxy hears of it once it reads again.
        other.send(page_frame(10, 2, 10, 4343, b"after the flood"))
        deadline = time.monotonic() + T(10)
        notice = None
        while (frame := proxy.recv(max(0.1, deadline - time.monotonic()))).cmd_number != 4343:
            if frame.cmd_number == 15 and frame.uuid_text == flooder_uuid:
                notice = frame
        assert frame.uuid_text == other_uuid and frame.args == b"after the flood"
        assert notice is not None or proxy.recv(T(2), uuid=flooder_uuid).cmd_number == 15
        assert len(closed_lines(b, since)) == 1, "only the flooding page is closed"
        proxy.sync()  # still registered and answered
    finally:
        for s in (proxy, flooder, other):
            s.close()


def test_page_flooding_its_other_page_is_closed_and_the_other_page_stays(backend_factory, players):
    b = backend_factory.start(debug=False, config=lambda b: config_with(b, UNLIMITED_WEB + "    max_queue_bytes: 262144\n"))
    s = seed_session(players, mobile=True)
    voice = Page(b, s["voice"], receive_buffer=4096)  # does not read for a while
    voice.sync(voice=True)
    mobile = Page(b, s["mobile"])
    mobile.sync(voice=False)
    since = b.mark()
    try:
        send_until_closed(mobile, page_frame(10, 1, 2, 4242, b"m" * 30000), 400)
        assert mobile.close_code(T(5)) == 1008
        b.wait_for_log(lambda e: e["msg"].startswith("connection closed:"), since=since, timeout=T(5))
        lines = closed_lines(b, since)
        assert len(lines) == 1 and "sent more than half of what" in lines[0]["msg"], lines
        assert voice.is_open_to_backend()
        voice.drain(0.5)
        voice.sync(voice=True)  # the voice page was not closed
    finally:
        voice.close()
        mobile.close()


def test_pages_that_sent_little_keep_their_connections_while_big_senders_fill_a_proxy(backend_factory, players):
    """Each page's share of the proxy's queue is what that page queued there: two pages that fill
    the queue between them are closed for their own shares, and the pages that sent a few small
    frames meanwhile are not. A page closed for its share has none of its later frames routed."""
    b = backend_factory.start(debug=False, config=lambda b: config_with(b, UNLIMITED_WEB, "    max_queue_bytes: 1048576\n"))
    proxy = GameServer(b, "proxy-1", receive_buffer=4096)  # busy: it reads nothing for a while
    proxy.sync()
    bigs = [connect_pair(b, players, mobile=False)[:2] for _ in range(2)]
    smalls = [connect_pair(b, players, mobile=False)[:2] for _ in range(4)]
    since = b.mark()
    try:
        for _, big in bigs:
            for _, small in smalls:
                small.send(page_frame(10, 1, 10, 4100, b"s" * 100))
            send_until_closed(big, page_frame(10, 1, 10, 4242, b"f" * 60000), 400)
            try:
                big.send(page_frame(10, 2, 10, 4999, b"after its close"))
            except (OSError, websocket.WebSocketException):
                pass
            assert big.close_code(T(5)) == 1008
        for _, small in smalls:
            small.send(page_frame(10, 1, 10, 4300, b"still here"))
        # The proxy reads again: every small page's last frame arrives, no closed page's later one.
        small_uuids = {uuid for uuid, _ in smalls}
        still_here, after_close = set(), 0
        deadline = time.monotonic() + T(20)
        while still_here != small_uuids and time.monotonic() < deadline:
            frame = proxy.recv(max(0.1, deadline - time.monotonic()))
            if frame.cmd_number == 4300:
                still_here.add(frame.uuid_text)
            after_close += frame.cmd_number == 4999
        assert still_here == small_uuids
        assert after_close == 0
        lines = closed_lines(b, since)
        assert len(lines) == 2 and all("sent more than half of what" in ln["msg"] for ln in lines), lines
        for _, small in smalls:
            assert small.is_open_to_backend()
            small.sync(voice=True)
    finally:
        for s in [proxy] + [p for _, p in bigs + smalls]:
            s.close()


RATES = [
    # the limit set, the frame a page sends, what the warning names
    pytest.param("    max_frames_per_second: 50\n    max_bytes_per_second: 1000000000\n", page_frame(10, 1, 1, 99), 400,
                 "over 50 frames a second", id="frames"),
    pytest.param("    max_frames_per_second: 1000000\n    max_bytes_per_second: 100000\n",
                 page_frame(10, 1, 1, 99, b"b" * 50000), 40, "over 100000 bytes a second", id="bytes"),
]


@pytest.mark.parametrize("limits,frame,count,named", RATES)
def test_page_over_its_rate_is_closed_while_a_page_under_it_is_not(backend_factory, players, limits, frame, count, named):
    b = backend_factory.start(debug=False, config=lambda b: config_with(b, limits))
    _, fast, _ = connect_pair(b, players, mobile=False)
    _, slow, _ = connect_pair(b, players, mobile=False)
    since = b.mark()
    try:
        send_until_closed(fast, frame, count)
        assert fast.close_code(T(5)) == 1008
        line = b.wait_for_log(lambda e: e["msg"].startswith("connection closed:"), since=since, timeout=T(5))
        assert line["level"] == "warning" and line["msg"].endswith(named), line
        assert line["msg"].split()[2].startswith("127.0.0.1:"), line
        # Well under the limits: a request every 0.1 s for a second, each answered.
        for i in range(10):
            assert slow.request(i, 1, 4321).args == b"vdefault"
            time.sleep(0.1)
        assert len(closed_lines(b, since)) == 1
    finally:
        fast.close()
        slow.close()


@pytest.fixture(scope="module")
def small_messages(module_backend_factory):
    return module_backend_factory.start(debug=False, config=lambda b: config_with(b, "    max_message_bytes: 4096\n"))


@pytest.mark.parametrize("last", [b"x", b"y" * 100], ids=["one-byte-more", "a-fragment-more"])
def test_fragments_reaching_the_limit_with_more_to_come_close_with_1009(small_messages, players, last):
    _, voice, _ = connect_pair(small_messages, players, mobile=False)
    voice.send_raw(client_frame(0x2, b"a" * 2048, fin=False))
    voice.send_raw(client_frame(0x0, b"b" * 2048, fin=False))  # exactly the limit, and more to come
    voice.send_raw(client_frame(0x0, last, fin=True))
    assert voice.close_code(T(5)) == 1009


def test_fragments_reaching_the_limit_exactly_make_a_message(small_messages, players):
    _, voice, _ = connect_pair(small_messages, players, mobile=False)
    voice.send_raw(client_frame(0x2, page_frame(11, 5, 1, 4321) + b"a" * 2043, fin=False))
    voice.send_raw(client_frame(0x0, b"b" * 2048, fin=True))
    reply = voice.recv(T(5))
    assert (reply.status, reply.cmd_id, reply.args) == (16, 5, b"vdefault")
    voice.close()


@pytest.mark.parametrize("code,answer", [
    (5000, 1002), (65535, 1002), (999, 1002), (1005, 1002), (2999, 1002),  # not valid on the wire
    (1000, 1000), (3000, 3000), (4999, 4999),                             # valid: echoed
])
def test_close_code_not_valid_on_the_wire_is_answered_with_1002(small_messages, players, code, answer):
    _, voice, _ = connect_pair(small_messages, players, mobile=False)
    voice.send_raw(client_frame(0x8, struct.pack(">H", code)))
    assert voice.close_code(T(5)) == answer
