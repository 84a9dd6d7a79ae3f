"""Login guessing slowed per client address: 429 past the limit, X-Forwarded-For believed only
from trusted proxies, the metrics and the warning line, the two configuration keys."""

import re

import pytest

from harness import scrape, value, free_port, http_request, login, new_secret, seed_player

LIMIT = 3
PROXY = "127.0.0.4"
WARNING = re.compile(r"^login failures from (\S+) reached (\d+) a minute: throttled for (\d+) s$")


def throttled_config(b):
    b.admin_port = free_port()
    return (b.default_config(debug=True)
            + f"    max_login_failures_per_minute: {LIMIT}\n"
            + f"    trusted_proxies: \" {PROXY} ,\"\n"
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
