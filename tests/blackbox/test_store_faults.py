"""What the backend does when a store operation fails: a failing update (injected by a relay in
front of FerretDB) and a store that cannot be reached at all."""

import threading
import time

import pytest

from harness import GameServer, MongoFaultProxy, Page, T, login, new_secret, new_uuid, seed_session, sha256hex


@pytest.fixture(scope="module")
def faulty(module_backend_factory, ferret):
    """A backend whose store answers every update with an error; finds and inserts pass."""
    proxy = MongoFaultProxy(ferret["port"], "update")

    def config(b):
        return b.default_config().replace(f'port: "{ferret["port"]}"', f'port: "{proxy.port}"')

    b = module_backend_factory.start(config=config)
    b.proxy = proxy
    yield b
    proxy.close()


@pytest.mark.parametrize("page,logger", [("voice", "webVoice"), ("mobile", "webMobile")])
def test_failed_session_update_refuses_the_login(faulty, players, page, logger):
    uuid, code = new_uuid(), new_secret("fc")
    stored = {"uuid": uuid, "voiceWebCode": code} if page == "voice" else {"uuid": uuid,
                                                                           "mobileWebCode": sha256hex(code)}
    players.insert_one(dict(stored))
    failed, since = faulty.proxy.failed, faulty.mark()
    resp, token = login(faulty, page, code)
    assert (resp.status, resp.body) == (401, b"Unauthorized")
    assert token is None
    assert faulty.proxy.failed > failed
    line = faulty.wait_for_log(lambda e: e["msg"].startswith("err1 "), since=since)
    assert (line["level"], line["t"]) == ("info", logger)
    assert players.find_one({"uuid": uuid}, {"_id": 0}) == stored


def test_failed_code_update_answers_an_empty_code(faulty, players):
    s = seed_session(players)
    page = Page(faulty, s["voice"])
    page.sync(voice=True)
    since = faulty.mark()
    reply = page.request(21, 1, 36006)
    assert (reply.status, reply.cmd_id, reply.cmd_number, reply.args) == (16, 21, 36006, b"")
    line = faulty.wait_for_log(lambda e: e["msg"].startswith("updRes "), since=since)
    assert (line["level"], line["t"]) == ("info", "webVoice")
    assert "mobileWebCode" not in players.find_one({"uuid": s["uuid"]})
    page.close()


@pytest.mark.slow
def test_unreachable_store_fails_a_login_after_server_selection_without_holding_up_others(backend_factory):
    b = backend_factory.start(mongo=False)  # the store's port is closed
    b.wait_for_log(msg="Connected", t="mongo")
    code = new_secret("uc")
    result = {}

    def slow_login():
        started = time.monotonic()
        result["resp"], result["token"] = login(b, "voice", code, timeout=T(60) + 30)
        result["took"] = time.monotonic() - started

    worker = threading.Thread(target=slow_login)
    worker.start()
    try:
        time.sleep(T(0.5))
        for method, path, status in [("GET", "/nothing", 404), ("OPTIONS", "/v1/voice/x", 204)]:
            started = time.monotonic()
            assert b.http(method, path, timeout=T(3)).status == status
            assert time.monotonic() - started < T(2), f"{method} {path} held up by the waiting login"
        gs = GameServer(b, "proxy-1")
        gs.sync(timeout=T(2))
        gs.close()
        assert "resp" not in result, "the login did not wait for the store"
    finally:
        worker.join(T(60) + 40)
    resp = result["resp"]
    assert (resp.status, resp.body) == (401, b"Unauthorized") and result["token"] is None
    assert 20 <= result["took"] <= T(30) + 15, result["took"]
    line = b.wait_for_log(lambda e: e["msg"].startswith("err "), t="mongo")
    assert line["level"] == "info"
