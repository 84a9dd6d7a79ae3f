"""One voice page floods the commands that wait (28450, 36006) with frames that are not requests:
the page holds at most four of them at once, memory stays flat, and logins, admissions and the
readiness probe of other players go on as usual."""

import threading
import time

import pytest

from harness import (scrape, value, CODE_LENGTH, SECRETS, T, Page, client_frame, connect_pair, free_port, http_request, login,
                     page_frame, seed_player)

FLOOD_SECONDS = 3.0
# A flood that started a task per frame grew by about 2.3 KiB a frame (2.6 GiB after 1.15 million
# frames); bounded, the backend keeps nothing per frame, and what grows is the log's queue of one
# pass, the reader's buffer and the allocator's slack. 48 MiB is what a task per frame would cost
# after some 20,000 frames, a fraction of one second of this flood.
RSS_GROWTH_KIB = 48 * 1024
# A login answers in milliseconds; a jammed store made it wait 30 s.
LOGIN_LIMIT = 1.0


def with_admin(b):
    b.admin_port = free_port()
    # No rate limit: the flood must meet the bound on waiting commands, not the page's rate.
    return (b.default_config(debug=False) + "    max_frames_per_second: 0\n    max_bytes_per_second: 0\n" +
            f"  admin:\n    host: 127.0.0.1:{b.admin_port}\n")


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=False, config=with_admin)




def voice_frames(b) -> float:
    return value(scrape(b), "relay_page_frames_total", **{"from": "voice"})


class Flood:
    """Sends one frame, over and over in batches, from a page's socket on a thread of its own."""

    def __init__(self, page: Page, frame: bytes):
        self.batch = client_frame(0x2, frame) * 500
        self.page = page
        self.sent = 0
        self.error: Exception | None = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.started = time.monotonic()
        self.deadline = self.started + FLOOD_SECONDS

    def _run(self):
        try:
            while time.monotonic() < self.deadline:
                self.page.send_raw(self.batch)
                self.sent += 500
        except Exception as e:  # reported by the test
            self.error = e

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.thread.join(FLOOD_SECONDS + T(10))
        assert not self.thread.is_alive(), "the flood did not stop"


def check_logins_and_readiness(web, players, rounds: int) -> list[float]:
    """Logins of other players and the readiness probe, one after another; their durations."""
    took = []
    for _ in range(rounds):
        _, code = seed_player(players)
        started = time.monotonic()
        resp, token = login(web, "voice", code, timeout=T(35))
        took.append(time.monotonic() - started)
        assert resp.status == 200 and token, resp.status
        ready = http_request(web.admin_port, "GET", "/readyz", timeout=T(5))
        assert ready.status == 200, ready.body
    return took


def flood_and_watch(web, players, page: Page, frame: bytes) -> tuple[Flood, int, list[float]]:
    """Floods `frame` from `page` while other players log in; waits until the backend has handled
    every frame. Returns the flood, the resident memory's peak growth and the logins' durations."""
    frames_before = voice_frames(web)
    rss_before = web.rss_kib()
    peak = rss_before
    took = []
    with Flood(page, frame) as flood:
        while flood.thread.is_alive():
            took += check_logins_and_readiness(web, players, 1)
            peak = max(peak, web.rss_kib())
            time.sleep(0.05)
    assert flood.error is None, flood.error
    assert flood.sent > 10_000, f"only {flood.sent} frames in {FLOOD_SECONDS} s"
    deadline = time.monotonic() + T(30)
    while voice_frames(web) < frames_before + flood.sent:
        assert time.monotonic() < deadline, "the backend did not read the whole flood"
        peak = max(peak, web.rss_kib())
        time.sleep(0.1)
    peak = max(peak, web.rss_kib())
    took += check_logins_and_readiness(web, players, 3)  # right after the flood
    return flood, peak - rss_before, took


def refusal_warnings(web) -> list[dict]:
    return [e for e in web.grep("waiting commands: the page has 4 running") if e.get("level") == "warning"]


def test_a_flood_of_hello_notices_holds_four_commands(web, players, pages):
    uuid, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    before = scrape(web)
    warnings_before = len(refusal_warnings(web))

    flood, growth, took = flood_and_watch(web, players, voice, page_frame(10, 1, 1, 28450))

    assert growth < RSS_GROWTH_KIB, f"resident memory grew by {growth} KiB over {flood.sent} frames"
    assert max(took) < T(LOGIN_LIMIT), f"a login took {max(took):.3f} s during the flood"
    # Four notices wait their 10 s; every other frame was dropped, and counted (once the backend
    # has read the last of them: a slow build may still be behind the flood).
    def dropped() -> float:
        return (value(scrape(web), "relay_waiting_commands_refused_total", page="voice", outcome="dropped")
                - value(before, "relay_waiting_commands_refused_total", page="voice", outcome="dropped"))
    deadline = time.monotonic() + T(5)
    while dropped() < flood.sent - 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    # A slow build may still be reading the flood when the first four have waited their 10 s: the
    # frames read after that start the next four, and only those are not counted as dropped.
    slots = 4 * (1 + int((time.monotonic() - flood.started) // 10))
    assert flood.sent - slots <= dropped() <= flood.sent - 4, (dropped(), flood.sent, slots)
    # One warning a second at most, naming the page's peer.
    warnings = refusal_warnings(web)[warnings_before:]
    # (a slow build goes on reading the flood, and warning, for longer than the flood lasted)
    assert 1 <= len(warnings) <= int(time.monotonic() - flood.started) + 2, len(warnings)
    assert all("peer 127.0.0.1:" in w["msg"] for w in warnings), warnings[0]
    # The four slots are still held by the notices: a request is busy at once, and its ID is free
    # again, so the same request is busy again rather than a duplicate that stays pending.
    for _ in range(2):
        reply = voice.request(77, 1, 28450)
        assert (reply.status, reply.cmd_id, reply.cmd_number, reply.args) == (12, 77, 28450, b"")
    # Another player's page starts its own at once.
    _, other, _ = connect_pair(web, players, mobile=False)
    pages.append(other)
    reply = other.request(5, 1, 36006)
    assert (reply.status, reply.cmd_id) == (16, 5)
    SECRETS.add(reply.args.decode())


def test_a_flood_of_code_notices_leaves_the_store_to_logins(web, players, pages):
    uuid, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    before = scrape(web)

    flood, growth, took = flood_and_watch(web, players, voice, page_frame(10, 1, 1, 36006))

    assert growth < RSS_GROWTH_KIB, f"resident memory grew by {growth} KiB over {flood.sent} frames"
    assert max(took) < T(LOGIN_LIMIT), f"a login took {max(took):.3f} s during the flood"
    after = scrape(web)

    def delta(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    # Within its four, the page's notices went on storing codes; the rest were dropped.
    stored = delta("relay_store_operations_total", op="set_mobile_web_code", outcome="ok")
    dropped = delta("relay_waiting_commands_refused_total", page="voice", outcome="dropped")
    assert stored > 0
    assert dropped > 0
    assert delta("relay_store_operations_total", op="set_mobile_web_code", outcome="timeout") == 0
    for op in ("find_player_by_web_code", "start_web_session"):
        assert delta("relay_store_operations_total", op=op, outcome="timeout") == 0, op
    assert "mobileWebCode" in players.find_one({"uuid": uuid})
    # Once the notices have ended the page's own request is answered with a code.
    deadline = time.monotonic() + T(5)
    while (reply := voice.request(8, 1, 36006)).status == 12:
        assert time.monotonic() < deadline, "the page's commands never ended"
        time.sleep(0.05)
    assert (reply.status, reply.cmd_id, reply.cmd_number) == (16, 8, 36006)
    assert len(reply.args) == CODE_LENGTH
    SECRETS.add(reply.args.decode())


def test_the_fifth_concurrent_request_is_busy_at_once(web, players, pages):
    _, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    for cmd_id in range(1, 5):
        voice.send(page_frame(11, cmd_id, 1, 28450))
    started = time.monotonic()
    reply = voice.request(5, 1, 28450)
    assert (reply.status, reply.cmd_id, reply.cmd_number, reply.args) == (12, 5, 28450, b"")
    assert time.monotonic() - started < T(2)
    # The four go on waiting their 10 s: nothing else comes back meanwhile.
    voice.expect_nothing(T(0.5))
