"""Login guessing slowed per client address: 429 past the limit, guesses raced at once tried no
more than the limit, a full table that never forgets a block, X-Forwarded-For believed only from
trusted proxies (IPv4 and IPv6, per /64), the metrics and the warning line, the configuration keys."""

import re
import threading

import pytest

from harness import scrape, value, free_port, http_request, login, new_secret, seed_player

LIMIT = 3
PROXY = "127.0.0.4"
WARNING = re.compile(r"^login failures from (\S+) reached (\d+) a minute: throttled for (\d+) s$")


def throttled_config(b):
    b.admin_port = free_port()
    return (b.default_config(debug=True)
            + f"    max_login_failures_per_minute: {LIMIT}\n"
            + f"    trusted_proxies: \" {PROXY} , 2001:db8:ffff::1\"\n"
            + f"  admin:\n    host: 127.0.0.1:{b.admin_port}\n")


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(config=throttled_config)




def wrong(b, page="voice", source=None, headers=None, method="GET"):
    """A login with a code that no document holds; returns the answer."""
    return login(b, page, new_secret("guess"), method=method, source=source, headers=headers)[0]


def assert_throttled(resp, method="GET") -> int:
    assert resp.status == 429, (resp.status, resp.body)
    assert resp.body == (b"" if method == "HEAD" else b"Too Many Requests")
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    assert resp.header("Set-Cookie") is None
    retry = resp.header("Retry-After")
    assert retry is not None and retry.isdigit() and 1 <= int(retry) <= 60, retry
    return int(retry)


def throttle_warnings(b, since):
    return b.logs_until_barrier(lambda e: e["msg"].startswith("login failures from"), since=since)


def test_guessing_from_one_address_is_throttled_while_another_logs_in_at_once(web, players):
    uuid, code = seed_player(players)
    _, other_code = seed_player(players)
    before = scrape(web)
    since = web.mark()

    for _ in range(LIMIT):
        assert wrong(web, source="127.0.0.2").status == 401
    # Past the limit even the right code is refused, on either page, untried.
    resp, token = login(web, "voice", code, source="127.0.0.2")
    assert_throttled(resp)
    assert token is None
    assert_throttled(login(web, "voice", code, method="HEAD", source="127.0.0.2")[0], "HEAD")
    assert_throttled(wrong(web, "mobile", source="127.0.0.2"))
    assert players.find_one({"uuid": uuid})["voiceWebCode"] == code

    # Another address is not touched: its right code works at once.
    resp, token = login(web, "voice", other_code, source="127.0.0.3")
    assert resp.status == 200 and token

    # Only the tried ones reached the store; one warning, on the page that hit the limit.
    store_lines = web.logs_until_barrier(lambda e: e["msg"].startswith("err "), since=since, t="mongo")
    assert len(store_lines) == LIMIT
    warnings = throttle_warnings(web, since)
    assert [(w["level"], w["t"]) for w in warnings] == [("warning", "webVoice")], warnings
    m = WARNING.match(warnings[0]["msg"])
    assert m and m.group(1) == "127.0.0.2" and int(m.group(2)) == LIMIT and 1 <= int(m.group(3)) <= 60, warnings

    after = scrape(web)
    delta = {name_labels: after.get(name_labels, 0.0) - before.get(name_labels, 0.0)
             for name_labels in [("relay_login_throttled_total", (("page", "voice"),)),
                                 ("relay_login_throttled_total", (("page", "mobile"),)),
                                 ("relay_login_throttled_addresses", ()),
                                 ("relay_login_attempts_total", (("outcome", "unknown_code"), ("page", "voice")))]}
    assert list(delta.values()) == [2, 1, 1, LIMIT], delta

    # The refused code was not consumed: it still logs in (from an address that may try).
    resp, token = login(web, "voice", code, source="127.0.0.3")
    assert resp.status == 200 and token


def test_forwarded_for_is_believed_only_from_a_trusted_proxy(web, players):
    since = web.mark()
    # Through the proxy, the entry it appended is the client, whatever the client wrote before it.
    for spoofed in ("198.51.100.1", "198.51.100.2", "198.51.100.3"):
        assert wrong(web, source=PROXY, headers=[("X-Forwarded-For", f"{spoofed}, 198.51.100.7")]).status == 401
    assert_throttled(wrong(web, source=PROXY, headers=[("X-Forwarded-For", "198.51.100.7")]))
    assert_throttled(wrong(web, source=PROXY, headers=[("X-Forwarded-For", "198.51.100.9"),
                                                       ("X-Forwarded-For", "198.51.100.7")]))
    # Other clients behind the same proxy, and the proxy's own requests, are not touched.
    _, code = seed_player(players)
    assert login(web, "voice", code, source=PROXY, headers=[("X-Forwarded-For", "198.51.100.8")])[0].status == 200
    assert wrong(web, source=PROXY).status == 401

    # An untrusted peer's header is ignored: changing it on every guess does not escape.
    for i in range(LIMIT):
        assert wrong(web, source="127.0.0.5", headers=[("X-Forwarded-For", f"198.51.100.{20 + i}")]).status == 401
    assert_throttled(wrong(web, source="127.0.0.5", headers=[("X-Forwarded-For", "198.51.100.30")]))
    # The addresses it named were not charged; the one it has is, seen through the proxy too.
    _, code = seed_player(players)
    assert login(web, "voice", code, source=PROXY, headers=[("X-Forwarded-For", "198.51.100.20")])[0].status == 200
    assert_throttled(wrong(web, source=PROXY, headers=[("X-Forwarded-For", "127.0.0.5")]))

    assert sorted(WARNING.match(w["msg"]).group(1) for w in throttle_warnings(web, since)) == \
        ["127.0.0.5", "198.51.100.7"]


def test_forwarded_ipv6_counts_per_64_and_what_is_no_address_counts_apart(web, players):
    """Behind a trusted proxy, an IPv6 client is counted by its /64, and an entry that is no
    address under a key of its own: neither ever as the proxy itself."""
    since = web.mark()
    via = lambda entry: [("X-Forwarded-For", f"203.0.113.9, {entry}")]
    for host in ("a", "b", "c"):  # one subscriber's prefix, three of its addresses
        assert wrong(web, source=PROXY, headers=via(f"2001:db8:1:2::{host}")).status == 401
    assert_throttled(wrong(web, source=PROXY, headers=via("2001:db8:1:2:ffff::1")))
    assert_throttled(wrong(web, source=PROXY, headers=via("[2001:db8:1:2::d]:61000")))
    _, code = seed_player(players)
    assert login(web, "voice", code, source=PROXY, headers=via("2001:db8:1:3::a"))[0].status == 200

    for entry in ("unknown", "_hidden", "unknown"):
        assert wrong(web, source=PROXY, headers=via(entry)).status == 401
    assert_throttled(wrong(web, source=PROXY, headers=via("garbage")))
    # The proxy's own requests, and the IPv4 clients behind it, are untouched.
    _, code = seed_player(players)
    assert login(web, "voice", code, source=PROXY)[0].status == 200
    _, code = seed_player(players)
    assert login(web, "voice", code, source=PROXY, headers=via("198.51.100.77"))[0].status == 200
    assert sorted(WARNING.match(w["msg"]).group(1) for w in throttle_warnings(web, since)) == \
        ["2001:db8:1:2::/64", "unknown"]


def test_guesses_raced_at_once_try_no_more_than_the_limit(web, players):
    before = scrape(web)
    statuses: list[int] = []
    lock = threading.Lock()
    go = threading.Barrier(40)

    def guess():
        go.wait(10)
        resp = wrong(web, source="127.0.0.9")
        with lock:
            statuses.append(resp.status)

    threads = [threading.Thread(target=guess) for _ in range(40)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    after = scrape(web)
    assert statuses.count(401) == LIMIT and statuses.count(429) == 40 - LIMIT, sorted(statuses)
    tried = value(after, "relay_login_attempts_total", page="voice", outcome="unknown_code") - \
        value(before, "relay_login_attempts_total", page="voice", outcome="unknown_code")
    assert tried == LIMIT


def test_a_full_table_never_frees_a_blocked_address(backend_factory, players):
    """With room for four addresses: unblocked windows make room for new addresses, blocks stay,
    and when every entry is a block a new address waits rather than one being forgotten."""
    b = backend_factory.start(debug=False, config=lambda b: b.default_config(debug=False)
                              + "    max_login_failures_per_minute: 2\n    throttle_addresses: 4\n")
    blocked = "127.0.1.1"
    for _ in range(2):
        assert wrong(b, source=blocked).status == 401
    assert_throttled(wrong(b, source=blocked))
    for i in range(2, 12):  # one failure each from ten more addresses: far more than the table holds
        assert wrong(b, source=f"127.0.1.{i}").status == 401
    _, code = seed_player(players)
    assert_throttled(login(b, "voice", code, source=blocked)[0])
    # Block three more: the table now holds four blocks.
    for i in (20, 21, 22):
        for _ in range(2):
            assert wrong(b, source=f"127.0.1.{i}").status == 401
    retry = assert_throttled(login(b, "voice", code, source="127.0.1.30")[0])
    assert retry <= 60
    for i in (1, 20, 21, 22):
        assert_throttled(wrong(b, source=f"127.0.1.{i}"))


@pytest.mark.parametrize("line,failures", [
    ("", 20),  # the default
    ("    max_login_failures_per_minute: 0\n", None),  # no limit
], ids=["default", "off"])
def test_limit_default_and_off(backend_factory, players, line, failures):
    b = backend_factory.start(debug=False, config=lambda b: b.default_config(debug=False) + line)
    for _ in range(failures or 30):
        assert wrong(b, source="127.0.0.2").status == 401
    _, code = seed_player(players)
    resp = login(b, "voice", code, source="127.0.0.2")[0]
    if failures is None:
        assert resp.status == 200
    else:
        assert_throttled(resp)


@pytest.mark.parametrize("line,error", [
    ("    max_login_failures_per_minute: -1\n", "servers.web.max_login_failures_per_minute must not be negative"),
    ("    trusted_proxies: 127.0.0.4, proxy.internal\n",
     'servers.web.trusted_proxies: "proxy.internal" is not an IPv4 or IPv6 address'),
], ids=["negative-limit", "proxy-name"])
def test_bad_login_settings_refuse_start_up(backend_factory, line, error):
    b = backend_factory.create()
    b.write_files(b.default_config() + line, b.default_settings())
    b.start(wait=False)
    assert b.wait_exit() == 1
    assert b.plain() == ["invalid config yaml: " + error], b.stderr()
