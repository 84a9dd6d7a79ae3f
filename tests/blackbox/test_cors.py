"""The web listener's cross-origin policy, as a browser sees it."""

import pytest

from harness import ORIGINS, UPGRADE, login, seed_player

METHODS = "GET,POST,HEAD,PUT,DELETE,PATCH"
PREFLIGHT_VARY = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"
UNLISTED = ["https://evil.test", "https://voice.dev.test/", "https://VOICE.dev.test", "https://voice.dev.test:443",
            "http://voice.dev.test", "https://voice.dev.test, https://voice.prod.test", "null"]


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=False)


def preflight(b, path, origin=None, request_headers="x-a"):
    headers = [("Access-Control-Request-Method", "GET")]
    if origin is not None:
        headers.append(("Origin", origin))
    if request_headers is not None:
        headers.append(("Access-Control-Request-Headers", request_headers))
    return b.http("OPTIONS", path, headers)


PREFLIGHT_CASES = [(o, o) for o in ORIGINS] + [(o, "") for o in UNLISTED] + [(None, "")]


@pytest.mark.parametrize("origin,allowed", PREFLIGHT_CASES,
                         ids=[f"{'listed' if a else 'unlisted'}:{(o or 'none').removeprefix('https://')}"
                              for o, a in PREFLIGHT_CASES])
def test_preflight(web, origin, allowed):
    resp = preflight(web, "/ws", origin)
    assert (resp.status, resp.body) == (204, b"")
    assert resp.header("Access-Control-Allow-Origin") == allowed
    assert resp.header("Access-Control-Allow-Methods") == METHODS
    assert resp.header("Access-Control-Allow-Credentials") == "true"
    assert resp.header("Access-Control-Allow-Headers") == "x-a"
    assert resp.header("Vary") == PREFLIGHT_VARY
    assert resp.header("Access-Control-Max-Age") is None


@pytest.mark.parametrize("request_headers", [None, ""])
def test_preflight_without_requested_headers_allows_none(web, request_headers):
    resp = preflight(web, "/v1/voice/x", ORIGINS[0], request_headers)
    assert resp.status == 204
    assert resp.header("Access-Control-Allow-Headers") is None


def test_preflight_never_reaches_a_route(web, players):
    uuid, code = seed_player(players)
    resp = preflight(web, f"/v1/voice/{code}", ORIGINS[0])
    assert resp.status == 204 and resp.header("Set-Cookie") is None
    assert players.find_one({"uuid": uuid})["voiceWebCode"] == code


@pytest.mark.parametrize("origin,allowed", [(ORIGINS[2], ORIGINS[2]), ("https://evil.test", ""), (None, "")])
def test_request_is_handled_whatever_its_origin(web, players, origin, allowed):
    uuid, code = seed_player(players)
    resp, token = login(web, "voice", code, headers=[("Origin", origin)] if origin else None)
    assert resp.status == 200 and token
    assert resp.header("Access-Control-Allow-Origin") == allowed
    assert resp.header("Access-Control-Allow-Credentials") == "true"
    assert resp.header("Vary") == "Origin"
    assert resp.header("Access-Control-Allow-Methods") is None
    assert resp.header("Access-Control-Expose-Headers") is None


@pytest.mark.parametrize("method,path,status", [("GET", "/ws", 401), ("POST", "/ws", 401), ("GET", "/nothing", 404)])
def test_refusals_carry_the_policy_headers(web, method, path, status):
    resp = web.http(method, path, UPGRADE + [("Origin", ORIGINS[1])])
    assert resp.status == status
    assert resp.header("Access-Control-Allow-Origin") == ORIGINS[1]
    assert resp.header("Access-Control-Allow-Credentials") == "true"
    assert resp.header("Vary") == "Origin"
