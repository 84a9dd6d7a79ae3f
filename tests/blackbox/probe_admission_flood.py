"""A probe, not a test (pytest collects it only when named): a flood of unknown cookies at /ws
from one address (400 threads, each opening /ws with a random 64-character cookie, reading the
answer and closing) against a login from another address and a page with a valid cookie from a
third. Prints the login's and the page admission's times without and with the flood, medians and
spread; asserts nothing about time.

    RELAY_BACKEND_BIN=$PWD/build/backend/main/backend \\
        ~/.cache/relay-backend/venv/bin/pytest -q -s -p no:cacheprovider tests/blackbox/probe_admission_flood.py
"""

import multiprocessing
import statistics
import threading
import time

from harness import UPGRADE, http_request, login, seed_player, seed_session
from test_admission_limits import FLOODER, LOGIN_CLIENT, PAGE_CLIENT, random_token, upgrade

FLOOD_THREADS = 400
FLOOD_SECONDS = 10
SAMPLES = 30


def timed(f) -> float:
    started = time.perf_counter()
    f()
    return (time.perf_counter() - started) * 1000


def measure(b, players) -> tuple[list[float], list[float]]:
    logins, pages = [], []
    for _ in range(SAMPLES):
        _, code = seed_player(players)
        s = seed_session(players)

        def one_login():
            resp, token = login(b, "voice", code, source=LOGIN_CLIENT)
            assert resp.status == 200 and token, resp

        def one_page():
            resp = b.http("GET", "/ws", list(UPGRADE) + [("Cookie", f"token={s['voice']}")], source=PAGE_CLIENT)
            assert resp.status == 101, resp

        logins.append(timed(one_login))
        pages.append(timed(one_page))
        time.sleep(0.05)
    return logins, pages


def summary(name: str, ms: list[float]) -> str:
    q = statistics.quantiles(ms, n=10)
    return f"{name}: median {statistics.median(ms):.1f} ms (p10 {q[0]:.1f}, p90 {q[-1]:.1f}, max {max(ms):.1f})"


def flood_process(port: int, answers_out) -> None:
    """The flood, in a process of its own so that the measuring client shares no interpreter lock
    with its 400 threads. Bounded in count and in time."""
    answers: dict[int, int] = {}
    lock = threading.Lock()

    def flood():
        deadline = time.monotonic() + FLOOD_SECONDS
        for _ in range(5000):
            if time.monotonic() > deadline:
                return
            try:
                status = http_request(port, "GET", "/ws", list(UPGRADE) + [("Cookie", f"token={random_token()}")],
                                      source=FLOODER).status
            except OSError:
                status = -1
            with lock:
                answers[status] = answers.get(status, 0) + 1

    threads = [threading.Thread(target=flood, daemon=True) for _ in range(FLOOD_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(FLOOD_SECONDS + 30)
    answers_out.put(answers)


def test_probe_unknown_cookie_flood(backend_factory, players):
    b = backend_factory.start(debug=False)
    quiet_logins, quiet_pages = measure(b, players)

    ctx = multiprocessing.get_context("fork")
    answers_out = ctx.Queue()
    flooder = ctx.Process(target=flood_process, args=(b.web_port, answers_out))
    flooder.start()
    try:
        time.sleep(1)
        flood_logins, flood_pages = measure(b, players)
        answers = answers_out.get(timeout=FLOOD_SECONDS + 60)
    finally:
        flooder.join(FLOOD_SECONDS + 60)
        if flooder.is_alive():
            flooder.kill()
            flooder.join()
    print()
    print(summary("login, quiet          ", quiet_logins))
    print(summary("login, under the flood", flood_logins))
    print(summary("page,  quiet          ", quiet_pages))
    print(summary("page,  under the flood", flood_pages))
    print(f"flood answers: {dict(sorted(answers.items()))}")
    print(f"ratios of medians (flood / quiet): login {statistics.median(flood_logins) / statistics.median(quiet_logins):.2f}, "
          f"page {statistics.median(flood_pages) / statistics.median(quiet_pages):.2f}")
