"""The web-code login routes: answers, the cookie, what the player document holds afterwards."""

import re
import time
from email.utils import parsedate_to_datetime

import pytest

from harness import TOKEN_ALPHABET, UPGRADE, Page, login, new_secret, new_uuid, seed_player, sha256hex

COOKIE = re.compile(r"^token=([0-9A-Za-z-]{64}); expires=([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT); "
                    r"path=/; HttpOnly; secure; SameSite=Lax$")
WEEK = 7 * 24 * 3600


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=True)


def doc(players, uuid):
    d = players.find_one({"uuid": uuid})
    d.pop("_id")
    return d


def mobile_player(players, **extra):
    """A player whose voice page has asked for a mobile code: the document holds its digest."""
    uuid, code = new_uuid(), new_secret("mc")
    players.insert_one({"uuid": uuid, "mobileWebCode": sha256hex(code), **extra})
    return uuid, code


def assert_refused(b, resp, since):
    assert (resp.status, resp.body) == (401, b"Unauthorized")
    assert resp.header("Set-Cookie") is None
    line = b.wait_for_log(lambda e: e["msg"].startswith("err "), since=since, t="mongo")
    assert line["level"] == "info"


def test_voice_login_sets_the_cookie_and_stores_its_digest(web, players):
    uuid, code = seed_player(players)
    before = time.time()
    resp, token = login(web, "voice", code)
    assert (resp.status, resp.body) == (200, b"OK")
    assert resp.header("Content-Type") == "text/plain; charset=utf-8"
    cookies = resp.header_all("Set-Cookie")
    assert len(cookies) == 1
    m = COOKIE.match(cookies[0])
    assert m, cookies[0]
    expires = parsedate_to_datetime(m.group(2)).timestamp()
    assert before + WEEK - 5 <= expires <= time.time() + WEEK + 5
    assert doc(players, uuid) == {"uuid": uuid, "voiceSessionToken": sha256hex(token)}


@pytest.mark.parametrize("page", ["voice", "mobile"])
def test_code_is_single_use(web, players, page):
    uuid, code = seed_player(players) if page == "voice" else mobile_player(players)
    assert login(web, page, code)[0].status == 200
    since = web.mark()
    resp, _ = login(web, page, code)
    assert_refused(web, resp, since)


@pytest.mark.parametrize("page,stored,presented", [
    ("voice", None, "unknown"),
    ("mobile", None, "unknown"),
    ("mobile", "voice", "same"),      # a voice code does not open the mobile route
    ("voice", "mobile", "same"),      # nor a mobile code the voice route
    ("mobile", "mobile-plain", "same"),  # the mobile code is stored as its digest, never as itself
    ("voice", "voice-encoded", "encoded"),
])
def test_refused_codes(web, players, page, stored, presented):
    code = new_secret("rc")
    if stored == "voice":
        players.insert_one({"uuid": new_uuid(), "voiceWebCode": code})
    elif stored == "mobile":
        players.insert_one({"uuid": new_uuid(), "mobileWebCode": sha256hex(code)})
    elif stored == "mobile-plain":
        players.insert_one({"uuid": new_uuid(), "mobileWebCode": code})
    elif stored == "voice-encoded":
        players.insert_one({"uuid": new_uuid(), "voiceWebCode": code + "A"})
        code = code + "%41"  # the path parameter is compared as sent, not decoded
    before = list(players.find({}, {"_id": 0}))
    since = web.mark()
    resp, _ = login(web, page, code)
    assert_refused(web, resp, since)
    assert list(players.find({}, {"_id": 0})) == before


def test_percent_encoded_code_matches_as_written(web, players):
    uuid, code = seed_player(players, voice_code=new_secret("pc") + "%41")
    resp, token = login(web, "voice", code)
    assert resp.status == 200 and token


def test_head_consumes_the_code_without_a_body(web, players):
    uuid, code = seed_player(players)
    resp, token = login(web, "voice", code, method="HEAD")
    assert resp.status == 200 and resp.body == b""
    assert COOKIE.match(resp.header("Set-Cookie"))
    assert doc(players, uuid) == {"uuid": uuid, "voiceSessionToken": sha256hex(token)}
    assert login(web, "voice", code)[0].status == 401


def seeded_with_the_other_pages_keys(players, page):
    """A player who can log in `page` and whose other page has its keys stored: (uuid, code,
    those keys)."""
    if page == "mobile":
        other = {"voiceWebCode": new_secret("vc"), "voiceSessionToken": sha256hex("old-voice")}
        return (*mobile_player(players, **other), other)
    other = {"mobileWebCode": sha256hex(new_secret("mc")), "mobileSessionToken": sha256hex("old-mobile")}
    return (*seed_player(players, **other), other)


@pytest.mark.parametrize("page,first_line", [
    # the mobile page's request writes one line naming the key, never the code
    ("mobile", ("mobileWebCode", "info", "webMobile")),
    ("voice", None),
])
def test_a_login_leaves_the_other_pages_keys(web, players, page, first_line):
    uuid, code, other = seeded_with_the_other_pages_keys(players, page)
    since = web.mark()
    resp, token = login(web, page, code)
    assert resp.status == 200
    assert doc(players, uuid) == {"uuid": uuid, **other, f"{page}SessionToken": sha256hex(token)}
    if first_line is not None:
        web.wait_for_log(since=since, msg=first_line[0])
        first = web.find_logs(since=since)[0]
        assert (first["msg"], first["level"], first["t"]) == first_line


def test_second_login_replaces_the_token(web, players):
    uuid, code = seed_player(players)
    _, old = login(web, "voice", code)
    page = Page(web, old)
    page.sync(voice=True)
    page.close()

    new_code = new_secret("vc")
    players.update_one({"uuid": uuid}, {"$set": {"voiceWebCode": new_code}})  # the game side's next code
    _, new = login(web, "voice", new_code)
    assert new != old

    since = web.mark()
    resp = web.http("GET", "/ws", UPGRADE + [("Cookie", f"token={old}")])
    assert (resp.status, resp.body) == (401, b"Unauthorized")
    line = web.wait_for_log(lambda e: e["msg"].startswith("err"), since=since, t="mongo")
    assert line["level"] == "warning"
    page = Page(web, new)
    page.sync(voice=True)
    page.close()


def test_tokens_are_64_characters_of_the_alphabet(web, players):
    tokens = []
    for _ in range(8):
        _, code = seed_player(players)
        resp, token = login(web, "voice", code)
        assert resp.status == 200
        tokens.append(token)
    assert len(set(tokens)) == len(tokens)
    assert all(len(t) == 64 and set(t) <= set(TOKEN_ALPHABET) for t in tokens), tokens
    # 512 uniform draws from 63 characters miss hardly any of them; a skewed source would.
    assert len(set("".join(tokens))) >= 45

