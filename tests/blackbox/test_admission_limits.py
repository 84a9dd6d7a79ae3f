"""What nobody without an account can do to the pages' /ws admission: a flood of unknown cookies
is throttled per client address before any store look-up while logins and pages of other
addresses go on; connections are capped per address and per cookie; one connection's frames
write a bounded number of log lines; and a listener host the relay cannot listen on stops the
start."""

import secrets
import threading
import time

import pytest
import websocket

from harness import (SECRETS, TOKEN_ALPHABET, UPGRADE, Page, T, free_port, login, page_frame, scrape, seed_player,
                     seed_session, value)

FLOODER, LOGIN_CLIENT, PAGE_CLIENT = "127.0.0.2", "127.0.0.3", "127.0.0.6"
ADMISSION_LIMIT = 20  # the default


def random_token() -> str:
    token = "".join(secrets.choice(TOKEN_ALPHABET) for _ in range(64))
    SECRETS.add(token)
    return token


def upgrade(b, token: str, source: str):
    return b.http("GET", "/ws", list(UPGRADE) + [("Cookie", f"token={token}")], source=source)


def cookie_lookups(samples) -> float:
    return sum(value(samples, "relay_store_operations_total", op="find_player_by_session_token", outcome=o)
               for o in ("ok", "no_document", "error", "timeout"))


def web_config(lines: str = "", debug: bool = False):
    def make(b):
        b.admin_port = free_port()
        return b.default_config(debug=debug) + lines + f"  admin:\n    host: 127.0.0.1:{b.admin_port}\n"
    return make


def test_unknown_cookie_flood_is_throttled_before_the_store_while_others_log_in(backend_factory, players):
    b = backend_factory.start(debug=False, config=web_config())
    _, code = seed_player(players)
    page = seed_session(players)
    before = scrape(b)
    answers: dict[int, int] = {}
    retry_after: set[str] = set()
    lock = threading.Lock()
    stop = threading.Event()

    def flood():
        # Bounded: a few seconds, or 200 requests a thread.
        for _ in range(200):
            if stop.is_set():
                return
            resp = upgrade(b, random_token(), FLOODER)
            with lock:
                answers[resp.status] = answers.get(resp.status, 0) + 1
                if resp.status == 429:
                    retry_after.add(resp.header("Retry-After") or "")

    threads = [threading.Thread(target=flood) for _ in range(32)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.5)  # the flood is under way
        resp, token = login(b, "voice", code, source=LOGIN_CLIENT)
        assert resp.status == 200 and token, resp
        p = Page(b, page["voice"], source=PAGE_CLIENT)
        p.sync(voice=True)
        p.close()
    finally:
        stop.set()
        for t in threads:
            t.join(T(30))
    after = scrape(b)
    # The flooder's guesses stopped at its limit, all looked up; the rest never reached the store.
    assert answers.get(401) == ADMISSION_LIMIT, answers
    assert answers.get(429, 0) > 0 and set(answers) == {401, 429}, answers
    assert all(r.isdigit() and 1 <= int(r) <= 60 for r in retry_after), retry_after
    # The flood's look-ups, and the valid page's two (admission and the page's own).
    assert cookie_lookups(after) - cookie_lookups(before) == ADMISSION_LIMIT + 2
    assert value(after, "relay_ws_refused_total", reason="throttled") == answers[429]
    assert value(after, "relay_ws_throttled_addresses") == 1
    warning = b.wait_for_log(lambda e: e["msg"].startswith("unknown session cookies from"), timeout=T(5))
    assert warning["msg"] == f"unknown session cookies from {FLOODER} reached 20 a minute: throttled for 60 s" \
        or warning["msg"].startswith(f"unknown session cookies from {FLOODER} reached 20 a minute"), warning


def test_guesses_raced_at_once_look_up_no_more_than_the_limit(backend_factory, players):
    b = backend_factory.start(debug=False, config=web_config("    max_admission_failures_per_minute: 5\n"))
    before = scrape(b)
    statuses: list[int] = []
    lock = threading.Lock()
    go = threading.Barrier(60)

    def guess():
        go.wait(T(10))
        resp = upgrade(b, random_token(), FLOODER)
        with lock:
            statuses.append(resp.status)

    threads = [threading.Thread(target=guess) for _ in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(T(30))
    after = scrape(b)
    assert statuses.count(401) == 5 and statuses.count(429) == 55, sorted(statuses)
    assert cookie_lookups(after) - cookie_lookups(before) == 5


# (config lines, what is opened from one address, what the last one gets)
CAPS = [
    ("    max_connections_per_address: 3\n", "address"),
    ("    max_connections_per_token: 2\n", "token"),
]


@pytest.mark.parametrize("lines,cap", CAPS, ids=[c[1] for c in CAPS])
def test_connections_are_capped_per_address_and_per_cookie(backend_factory, players, lines, cap):
    b = backend_factory.start(debug=False, config=web_config(lines))
    source = "127.0.0.7"
    if cap == "address":
        sessions = [seed_session(players) for _ in range(4)]
        pages = [Page(b, s["voice"], source=source) for s in sessions[:3]]
        for p in pages:
            p.sync(voice=True)
        before = scrape(b)
        resp = upgrade(b, sessions[3]["voice"], source)
        after = scrape(b)
        # Refused before any look-up, and without a Retry-After: it is not a matter of time.
        assert resp.status == 429 and resp.header("Retry-After") is None, resp
        assert cookie_lookups(after) == cookie_lookups(before)
        assert value(after, "relay_ws_refused_total", reason="address_cap") == 1
        assert value(after, "relay_ws_client_addresses") >= 1
        # Another address is not touched; and once one closes, the address may open another.
        other = Page(b, sessions[3]["voice"], source="127.0.0.8")
        other.sync(voice=True)
        other.close()
        pages[0].close()
        deadline = time.monotonic() + T(5)
        while (resp := upgrade(b, sessions[3]["voice"], source)).status == 429 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert resp.status == 101, resp
        for p in pages[1:]:
            p.close()
        return
    # One cookie: each newer connection takes the page over; past the cap the oldest, unattached
    # by then, is closed with 1008 and the newest still serves.
    s = seed_session(players)
    first = Page(b, s["voice"], source=source)
    first.sync(voice=True)
    second = Page(b, s["voice"], source=source)
    second.sync(voice=True)
    third = Page(b, s["voice"], source=source)
    third.sync(voice=True)
    assert first.close_code(T(5)) == 1008
    second.expect_nothing(0.3)
    assert second.is_open_to_backend()
    samples = scrape(b)
    assert value(samples, "relay_policy_closes_total", listener="web", reason="token_cap") == 1
    line = b.wait_for_log(lambda e: e["msg"].startswith("connection closed:"), timeout=T(5))
    assert "connections with one session token" in line["msg"], line
    second.close()
    third.close()


# (debug, cap): a connection's "message received" lines at info, and the count of those not written.
FRAME_LOGS = [(False, 5), (True, 5), (False, 0)]


@pytest.mark.parametrize("debug,cap", FRAME_LOGS, ids=["capped", "debug-keeps-all", "cap-off"])
def test_frame_lines_are_capped_per_connection(backend_factory, players, debug, cap):
    b = backend_factory.start(debug=debug, config=web_config(f"    max_logged_frames_per_second: {cap}\n", debug))
    s = seed_session(players)
    p = Page(b, s["voice"])
    p.sync(voice=True)
    since = b.mark()
    frames = 50
    for i in range(frames):
        p.send(page_frame(10, i, 3, 777, b"x"))  # to its mobile page, which is not connected
    p.close()
    # The reader's end says how many of the last second's lines it did not write.
    deadline = time.monotonic() + T(5)
    while True:
        logs = b.logs_until_barrier(since=since)
        received = [e for e in logs if e["msg"].startswith("message received [")]
        not_logged = [e for e in logs if e["msg"].startswith("message received lines not logged:")]
        skipped = sum(int(e["msg"].rsplit(" ", 1)[1]) for e in not_logged)
        if len(received) + skipped >= frames or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if debug or cap == 0:
        assert len(received) == frames and not_logged == [], (len(received), not_logged)
        return
    assert len(received) + skipped == frames, (len(received), skipped)
    # The burst spans a second or two of the budget, which the page's first frame (its sync) shares.
    assert 1 <= len(received) <= 2 * cap and skipped >= frames - 2 * cap, (len(received), skipped)
    assert all(e["level"] == "info" and e["t"] == "web" for e in not_logged), not_logged


@pytest.mark.parametrize("key", ["web", "minecraft"])
@pytest.mark.parametrize("host", ["[::1]", "[::]"])
def test_an_ipv6_listener_host_refuses_the_start(backend_factory, key, host):
    b = backend_factory.create()
    config = b.default_config()
    port = b.web_port if key == "web" else b.mc_port
    config = config.replace(f"host: 127.0.0.1:{port}", f"host: \"{host}:{port}\"")
    assert f"{host}:{port}" in config
    b.write_files(config, b.default_settings())
    b.start(wait=False)
    assert b.wait_exit() == 1
    assert b.plain() == [f'invalid config yaml: servers.{key}.host: "{host}:{port}" is an IPv6 address; '
                         "the listeners listen on IPv4 only (use an IPv4 address or an empty host)"], b.stderr()
