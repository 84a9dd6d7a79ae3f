"""Frames from the game servers: the backend's answers, delivery to pages, the status-14 bounce,
relays to the proxy."""

import pytest

from harness import Page, T, connect_pair, game_frame, seed_session


@pytest.fixture(scope="module")
def web(module_backend_factory):
    return module_backend_factory.start(debug=True)


@pytest.mark.parametrize("voice,mobile,answer", [(False, False, "0"), (True, False, "1"), (False, True, "1"),
                                                 (True, True, "1")])
def test_web_connected_answer(web, players, game, pages, voice, mobile, answer):
    lobby = game("lobby-1")
    if voice or mobile:
        uuid, vp, mp = connect_pair(web, players, voice=voice, mobile=mobile)
        pages += [p for p in (vp, mp) if p]
    else:
        uuid = seed_session(players)["uuid"]
    lobby.send(game_frame(11, 0x01020304, 1, uuid, 10))
    assert lobby.recv(uuid=uuid).raw == game_frame(16, 0x01020304, 0, uuid, 10, answer)


def test_backend_answers_only_requests(web, players, game):
    lobby = game("lobby-1")
    uuid = seed_session(players)["uuid"]
    lobby.send(game_frame(10, 5, 1, uuid, 10))
    lobby.send(game_frame(16, 6, 1, uuid, 99))
    lobby.expect_nothing(T(0.5), uuid=uuid)
    lobby.send(game_frame(11, 7, 1, uuid, 99, "ignored"))
    assert lobby.recv(uuid=uuid).raw == game_frame(16, 7, 0, uuid, 99, "default")


@pytest.mark.parametrize("dest", [2, 3])
@pytest.mark.parametrize("status", [11, 16, 10])
def test_frame_is_delivered_to_the_page_with_its_own_status(web, players, game, pages, dest, status):
    proxy = game("proxy-1")
    uuid, voice, mobile = connect_pair(web, players)
    pages += [voice, mobile]
    target, other = (voice, mobile) if dest == 2 else (mobile, voice)
    proxy.send(game_frame(status, 300, dest, uuid, 4242, "pay"))
    frame = target.recv()
    assert (frame.status, frame.cmd_id, frame.cmd_number, frame.args) == (status, 44, 4242, b"pay")
    other.expect_nothing(T(0.3))
    proxy.expect_nothing(T(0.3), uuid=uuid)


@pytest.mark.parametrize("dest,connected", [(2, None), (3, None), (2, "mobile"), (3, "voice")])
def test_frame_for_an_absent_page_bounces_with_14(web, players, game, pages, dest, connected):
    lobby = game("lobby-1")
    if connected:
        uuid, vp, mp = connect_pair(web, players, voice=connected == "voice", mobile=connected == "mobile")
        pages += [p for p in (vp, mp) if p]
    else:
        uuid = seed_session(players)["uuid"]
    lobby.send(game_frame(11, 0x04030201, dest, uuid, 4242, "pay"))
    assert lobby.recv(uuid=uuid).raw == game_frame(14, 0x04030201, dest, uuid, 4242, "pay")
    for p in pages:
        p.expect_nothing(T(0.3))


def test_players_are_found_only_by_a_32_byte_uuid(web, players, game, pages):
    lobby = game("lobby-1")
    s = seed_session(players, uuid="0123456789")
    voice = Page(web, s["voice"])
    pages.append(voice)
    voice.sync(voice=True)
    lobby.send(game_frame(11, 9, 2, "0123456789", 4242))
    assert lobby.recv(uuid="0123456789").status == 14
    voice.expect_nothing(T(0.3))


def test_frames_to_the_proxy_are_relayed_unchanged(web, game):
    proxy, lobby = game("proxy-1"), game("lobby-1")
    uuid = "r" * 32
    for sender in (lobby, proxy):
        frame = game_frame(11, 0xA1B2C3D4, 10, uuid, 777, "\x01\x7fbytes")
        sender.send(frame)
        assert proxy.recv(uuid=uuid).raw == frame
    lobby.expect_nothing(T(0.3), uuid=uuid)


def test_frame_to_an_absent_proxy_is_dropped(web, game):
    lobby = game("lobby-1")
    since = web.mark()
    lobby.send(game_frame(11, 1, 10, "n" * 32, 777))
    line = web.wait_for_log(since=since, msg="mc client nil")
    assert (line["level"], line["t"]) == ("warning", "minecraft")
    lobby.expect_nothing(T(0.3), uuid="n" * 32)


@pytest.mark.parametrize("dest", [0, 200])
def test_frames_to_other_destinations_are_ignored(web, game, dest):
    proxy, lobby = game("proxy-1"), game("lobby-1")
    since = web.mark()
    lobby.send(game_frame(11, 1, dest, "o" * 32, 777))
    lobby.sync()  # the hub has handled the frame before this answer
    for gs in (proxy, lobby):
        gs.expect_nothing(T(0.3), uuid="o" * 32)
    assert [e for e in web.logs_until_barrier(since=since) if e["level"] != "debug" and (
        e["msg"] == "conn for dest is nil" or e.get("t") == "minecraft" and not e["msg"].startswith("server name"))] == []
