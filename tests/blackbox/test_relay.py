"""Frames from the pages: the backend's own commands, forwards between a player's two pages,
relays to the game servers, pending command IDs, and the periodic ping."""

import time

import pytest

from harness import (CODE_LENGTH, CODE_LETTERS, SECRETS, GameServer, Page, T, connect_pair,
                     game_frame, login, page_frame, seed_player, sha256hex)


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=True)


def reply_of(frame):
    return frame.status, frame.cmd_id, frame.cmd_number, frame.args


def test_voice_and_mobile_walkthrough(web, players, game, pages):
    proxy = game("proxy-1")
    uuid, voice_code = seed_player(players)

    resp, voice_token = login(web, "voice", voice_code)
    assert resp.status == 200
    voice = Page(web, voice_token)
    pages.append(voice)
    voice.sync(voice=True)

    since = web.mark()
    reply = voice.request(7, 1, 36006)
    assert (reply.status, reply.cmd_id, reply.cmd_number) == (16, 7, 36006)
    code = reply.args.decode()
    SECRETS.add(code)
    assert len(code) == CODE_LENGTH and set(code) <= set(CODE_LETTERS), code
    assert players.find_one({"uuid": uuid})["mobileWebCode"] == sha256hex(code)
    line = web.wait_for_log(since=since, msg=f"case 36006 {uuid}")
    assert (line["level"], line["t"]) == ("info", "webMobile")

    resp, mobile_token = login(web, "mobile", code)
    assert resp.status == 200
    stored = players.find_one({"uuid": uuid}, {"_id": 0})
    assert stored == {"uuid": uuid, "voiceSessionToken": sha256hex(voice_token),
                      "mobileSessionToken": sha256hex(mobile_token)}
    mobile = Page(web, mobile_token)
    pages.append(mobile)
    mobile.sync(voice=False)

    # Between the pages the direction sets the status: towards the voice page 10, towards the mobile page 16.
    mobile.send(page_frame(11, 9, 2, 4242, "hi"))
    assert reply_of(voice.recv()) == (10, 9, 4242, b"hi")
    voice.send(page_frame(10, 5, 3, 777, "yo"))
    assert reply_of(mobile.recv()) == (16, 5, 777, b"yo")
    voice.send(page_frame(11, 6, 3, 778, "req"))
    assert reply_of(mobile.recv()) == (16, 6, 778, b"req")
    mobile.expect_nothing(T(0.3))
    voice.expect_nothing(T(0.3))

    assert reply_of(mobile.request(3, 1, 15857)) == (16, 3, 15857, b"from voice")
    since = web.mark()
    assert reply_of(mobile.request(4, 1, 7)) == (16, 4, 7, b"mdefault")
    line = web.wait_for_log(since=since, msg="case default 7")
    assert (line["level"], line["t"]) == ("info", "webMobile")

    voice.close()
    notice = proxy.recv(uuid=uuid)
    assert notice.raw == game_frame(10, 1, 2, uuid, 15, "2")
    mobile.send(page_frame(11, 9, 2, 4242, "hi"))
    assert reply_of(mobile.recv()) == (10, 80, 4242, b"")  # 5456 in the one-byte field

    since = web.mark()
    mobile.close()
    assert proxy.recv(uuid=uuid).raw == game_frame(10, 1, 2, uuid, 15, "1")
    web.wait_for_log(lambda e: e["msg"].startswith("delete client"), since=since, t="web")


def test_voice_page_alone_is_told_the_mobile_page_is_away(web, players, pages):
    _, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    voice.send(page_frame(11, 8, 3, 999, "x"))
    assert reply_of(voice.recv()) == (10, 187, 999, b"")  # 58299 in the one-byte field


@pytest.mark.parametrize("dest", [3, 0, 99])
def test_mobile_page_frame_to_an_unserved_destination_gets_14(web, players, pages, dest):
    _, voice, mobile = connect_pair(web, players)
    pages += [voice, mobile]
    assert reply_of(mobile.request(12, dest, 555, "a")) == (14, 12, 555, b"")
    voice.expect_nothing(T(0.3))


@pytest.mark.slow
def test_repeated_request_id_is_busy_while_the_first_waits(web, players, pages):
    _, voice, mobile = connect_pair(web, players)
    pages += [voice, mobile]
    started = time.monotonic()
    voice.send(page_frame(11, 3, 1, 28450))
    time.sleep(T(0.3))
    voice.send(page_frame(11, 3, 1, 28450))
    assert reply_of(voice.recv(T(2))) == (12, 3, 28450, b"")
    # Other IDs, and the same ID from the other page, are not held up.
    assert reply_of(voice.request(4, 1, 4321)) == (16, 4, 4321, b"vdefault")
    assert reply_of(mobile.request(3, 1, 4321)) == (16, 3, 4321, b"mdefault")
    assert time.monotonic() - started < T(5)

    reply = voice.recv(T(15))
    elapsed = time.monotonic() - started
    assert reply_of(reply) == (16, 3, 28450, b"hello my friend")
    assert 9.5 <= elapsed <= T(10) + 5, elapsed
    assert reply_of(voice.request_once_free(3, 1, 4321)) == (16, 3, 4321, b"vdefault")


@pytest.mark.parametrize("sender", ["voice", "mobile"])
@pytest.mark.parametrize("dest,status", [(10, 11), (11, 11), (10, 10)])
def test_page_frames_are_relayed_to_game_servers(web, players, game, pages, sender, dest, status):
    proxy, lobby = game("proxy-1"), game("lobby-1")
    uuid, voice, mobile = connect_pair(web, players)
    pages += [voice, mobile]
    page = voice if sender == "voice" else mobile
    page.send(page_frame(status, 200, dest, 555, "x"))
    target, other = (proxy, lobby) if dest == 10 else (lobby, proxy)
    assert target.recv(uuid=uuid).raw == game_frame(status, 200, dest, uuid, 555, "x")
    other.expect_nothing(T(0.3), uuid=uuid)
    if status == 11:
        # Pending only until the relay is written.
        assert page.request_once_free(200, 1, 4321).status == 16


def test_frame_for_a_missing_game_server_is_dropped(web, players, game, pages):
    lobby = GameServer(web, "lobby-1")
    lobby.sync()
    since = web.mark()
    lobby.close()
    web.wait_for_log(since=since, msg="connection unregistered lobby-1 lobby-1")

    uuid, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    since = web.mark()
    voice.send(page_frame(11, 13, 11, 555, "x"))
    web.wait_for_log(since=since, msg="mc client nil", level="warning", t="minecraft")
    voice.expect_nothing(T(0.3))
    assert reply_of(voice.request_once_free(13, 1, 4321)) == (16, 13, 4321, b"vdefault")


def test_code_order_that_is_not_a_request_stores_a_code_silently(web, players, pages):
    uuid, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    voice.send(page_frame(10, 14, 1, 36006))
    deadline = time.monotonic() + T(5)
    while "mobileWebCode" not in players.find_one({"uuid": uuid}):
        assert time.monotonic() < deadline, "no mobile code stored"
        time.sleep(0.05)
    voice.expect_nothing(T(0.3))


def test_code_order_for_a_player_without_document_still_answers(web, players, pages):
    uuid, voice, _ = connect_pair(web, players, mobile=False)
    pages.append(voice)
    players.delete_one({"uuid": uuid})
    reply = voice.request(15, 1, 36006)
    SECRETS.add(reply.args.decode())
    assert (reply.status, reply.cmd_id, len(reply.args)) == (16, 15, CODE_LENGTH)
    assert players.count_documents({}) == 0


@pytest.mark.slow
def test_connected_pages_receive_the_periodic_ping(web, players, pages):
    _, voice, mobile = connect_pair(web, players)
    pages += [voice, mobile]
    # A pass sends to the voice page, then to the mobile page (a ping may already have come during the sync).
    for page, wait in ((voice, T(35)), (mobile, T(3))):
        if page.pings == 0:
            ping = page.recv(wait, skip_ping=False)
            assert (ping.status, ping.cmd_id, ping.cmd_number, ping.args) == (1, 1, 2, b"this a test ping")
