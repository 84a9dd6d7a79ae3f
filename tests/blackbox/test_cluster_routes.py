"""Every route across nodes does what it does on one node: each script below runs once on a
single backend without a cluster and once on three joined nodes under each placement, and every
connection must receive the same frames in the same order, with the same named log lines on the
node that took the step."""

import struct

import pytest

from cluster import ScriptRun, close, collect, connect, log, ready_nodes, restart, send
from harness import game_frame, page_frame

# Where each role's connection goes; roles not named stay on node A (0).
PLACEMENTS = {
    "all_on_a": {},
    "pages_split": {"voice": 0, "mobile": 1, "proxy": 0, "lobby": 1},
    "proxy_on_c": {"voice": 0, "mobile": 1, "proxy": 2, "lobby": 0},
}

U = "U" * 32  # stands for player 1's uuid in expected frames


def to_page(status: int, cmd_id: int, cmd_number: int, args: bytes | str = b"") -> bytes:
    """A frame as a page receives it (the one-byte cmdID field holds the low byte)."""
    if isinstance(args, str):
        args = args.encode()
    return struct.pack("<BBH", status, cmd_id & 0xFF, cmd_number) + args


def to_game(status: int, cmd_id: int, dest: int, cmd_number: int, args: bytes | str = b"",
            uuid: str | bytes = U) -> bytes:
    """A game frame about player 1 as the recording writes it."""
    return game_frame(status, cmd_id, dest, uuid, cmd_number, args).replace(U.encode(), b"<P1>")


FF_ARGS = b"\xff\x00\xff\xfe\xff"


def reencoded(args: bytes) -> bytes:
    """Arguments as the relay writes them again: each byte that begins no well-formed UTF-8
    character (all of these) becomes the low byte of U+FFFD."""
    return bytes(0xFD if b >= 0x80 else b for b in args)


FF_SEEN = reencoded(FF_ARGS)

# name: (steps, what one node gives, checked on the single backend: role -> frames)
ROUTES = {
    "voice_to_mobile_present": (
        connect("voice", "mobile") + [
            send("voice", lambda u: page_frame(11, 6, 3, 778, "req")),
            send("voice", lambda u: page_frame(10, 5, 3, 777, "yo")),
            # The same request ID at once: the first was forgotten when it was relayed.
            send("voice", lambda u: page_frame(11, 6, 3, 779, "again")),
        ],
        {"mobile": [to_page(16, 6, 778, "req"), to_page(16, 5, 777, "yo"), to_page(16, 6, 779, "again")]}),
    "mobile_to_voice_present": (
        connect("voice", "mobile") + [
            send("mobile", lambda u: page_frame(11, 9, 2, 4242, "hi")),
            send("mobile", lambda u: page_frame(11, 9, 2, 4243, b"\xff")),
            send("mobile", lambda u: page_frame(16, 10, 2, 4244, "")),
        ],
        {"voice": [to_page(10, 9, 4242, "hi"), to_page(10, 9, 4243, reencoded(b"\xff")), to_page(10, 10, 4244)]}),
    "voice_to_mobile_absent": (
        connect("voice") + [
            send("voice", lambda u: page_frame(11, 8, 3, 999, "x")),
            send("voice", lambda u: page_frame(10, 9, 3, 1000, "y")),
            send("voice", lambda u: page_frame(11, 8, 1, 4321)),  # the ID is free again
        ],
        {"voice": [to_page(10, 58299, 999), to_page(10, 58299, 1000), to_page(16, 8, 4321, "vdefault")]}),
    "mobile_to_voice_absent": (
        connect("mobile") + [
            send("mobile", lambda u: page_frame(11, 9, 2, 4242, "hi")),
            send("mobile", lambda u: page_frame(11, 9, 1, 7)),
            send("mobile", lambda u: page_frame(10, 3, 2, 4243, "")),
        ],
        {"mobile": [to_page(10, 5456, 4242), to_page(16, 9, 7, "mdefault"), to_page(10, 5456, 4243)]}),
    "proxy_to_pages_present": (
        connect("voice", "mobile", "proxy") + [
            send("proxy", lambda u: game_frame(11, 300, 2, u[0], 4242, "pay")),
            send("proxy", lambda u: game_frame(16, 301, 3, u[0], 4243, FF_ARGS)),
            send("proxy", lambda u: game_frame(10, 302, 2, u[0], 4244, "")),
        ],
        {"voice": [to_page(11, 300, 4242, "pay"), to_page(10, 302, 4244)], "mobile": [to_page(16, 301, 4243, FF_SEEN)]}),
    "proxy_to_absent_voice": (
        connect("mobile", "proxy") + [
            send("proxy", lambda u: game_frame(11, 300, 2, u[0], 4242, FF_ARGS)),
            send("proxy", lambda u: game_frame(16, 0xFFFF01FF, 3, u[0], 0xFFFF, FF_ARGS)),
            send("proxy", lambda u: game_frame(10, 0xFFFFFFFF, 2, u[0], 0xFFFF, b"\xff" * 40)),
        ],
        {"proxy": [to_game(14, 300, 2, 4242, FF_SEEN), to_game(14, 0xFFFFFFFF, 2, 0xFFFF, reencoded(b"\xff" * 40))],
         "mobile": [to_page(16, 0xFF, 0xFFFF, FF_SEEN)]}),
    "proxy_to_both_absent": (
        connect("proxy") + [
            send("proxy", lambda u: game_frame(11, 300, 3, u[0], 4242, FF_ARGS)),
            send("proxy", lambda u: game_frame(11, 301, 2, u[0], 4243, "")),
        ],
        {"proxy": [to_game(14, 300, 3, 4242, FF_SEEN), to_game(14, 301, 2, 4243)]}),
    "pages_to_absent_lobby": (
        connect("voice", "mobile", "proxy") + [
            send("voice", lambda u: page_frame(11, 13, 11, 555, "x")),
            send("voice", lambda u: page_frame(11, 13, 1, 4321)),  # accepted, not 12
            send("mobile", lambda u: page_frame(11, 14, 11, 556, "y")),
            send("mobile", lambda u: page_frame(11, 14, 1, 7)),
            log("voice", "mc client nil"),
            log("mobile", "mc client nil"),
        ],
        {"voice": [to_page(16, 13, 4321, "vdefault")], "mobile": [to_page(16, 14, 7, "mdefault")]}),
    "pages_to_proxy": (
        connect("voice", "mobile", "proxy") + [
            send("voice", lambda u: page_frame(11, 200, 10, 555, "x")),
            send("voice", lambda u: page_frame(11, 200, 1, 4321)),
            collect(),  # two senders to one destination are not ordered, here or on one node
            send("mobile", lambda u: page_frame(10, 201, 10, 556, FF_ARGS)),
            send("mobile", lambda u: page_frame(11, 202, 10, 557, "")),
        ],
        {"proxy": [to_game(11, 200, 10, 555, "x"), to_game(10, 201, 10, 556, FF_SEEN), to_game(11, 202, 10, 557)],
         "voice": [to_page(16, 200, 4321, "vdefault")]}),
    "lobby_to_proxy": (
        connect("proxy", "lobby") + [
            send("lobby", lambda u: game_frame(11, 0xA1B2C3D4, 10, u[0], 777, b"\x01\x7fbytes\xff")),
            send("lobby", lambda u: game_frame(16, 5, 10, b"", 778, "")),
        ],
        {"proxy": [to_game(11, 0xA1B2C3D4, 10, 777, reencoded(b"\x01\x7fbytes\xff")), to_game(16, 5, 10, 778, uuid=b"")]}),
    "proxy_to_itself": (
        connect("proxy", "lobby") + [
            send("proxy", lambda u: game_frame(11, 0xA1B2C3D4, 10, u[0], 777, FF_ARGS)),
        ],
        {"proxy": [to_game(11, 0xA1B2C3D4, 10, 777, FF_SEEN)]}),
    "lobby_to_absent_proxy": (
        connect("lobby") + [
            send("lobby", lambda u: game_frame(11, 1, 10, u[0], 777)),
            send("lobby", lambda u: game_frame(11, 2, 1, u[0], 99)),
            log("lobby", "mc client nil"),
        ],
        {"lobby": [to_game(16, 2, 0, 99, "default")]}),
    "restart_order_to_the_proxy": (
        # Both orders through one node: two nodes' orders to one server are not ordered, as
        # frames of two senders are not.
        connect("proxy", "lobby") + [restart("mobile", "lobby-1"), restart("mobile", "survival-%C3%A9")],
        {"http": [b"200 OK", b"200 OK"],
         "proxy": [to_game(10, 0, 10, 33329, "lobby-1", uuid=b""), to_game(10, 0, 10, 33329, "survival-%C3%A9", uuid=b"")]}),
    "restart_order_without_a_proxy": (
        connect("lobby") + [restart("mobile", "lobby-1"), log("mobile", "mc client nil")],
        {"http": [b"200 OK"]}),
    "notices_voice_first": (
        connect("proxy", "voice", "mobile") + [
            close("voice"), collect(),
            send("mobile", lambda u: page_frame(11, 9, 2, 4242, "hi")),
            close("mobile"),
            log("voice", "delete client"), log("mobile", "delete client"),
        ],
        {"proxy": [to_game(10, 1, 2, 15, "2"), to_game(10, 1, 2, 15, "1")], "mobile": [to_page(10, 5456, 4242)]}),
    "notices_mobile_first": (
        connect("proxy", "voice", "mobile") + [
            close("mobile"), collect(),
            send("voice", lambda u: page_frame(11, 9, 3, 4242, "hi")),
            close("voice"),
        ],
        {"proxy": [to_game(10, 1, 2, 15, "1"), to_game(10, 1, 2, 15, "2")], "voice": [to_page(10, 58299, 4242)]}),
}


def web_connected(pages: tuple[str, ...], answer: str):
    """Command 10 from the proxy with these pages connected: a request is answered, a notice
    is not, and a later request's answer comes after it."""
    return (connect(*pages, "proxy") + [
        send("proxy", lambda u: game_frame(11, 0x01020304, 1, u[0], 10)),
        send("proxy", lambda u: game_frame(10, 0x01020305, 1, u[0], 10)),
        send("proxy", lambda u: game_frame(11, 0x01020306, 1, u[0], 99, "ignored")),
        send("proxy", lambda u: game_frame(11, 0x01020307, 1, u[0], 10)),
    ], {"proxy": [to_game(16, 0x01020304, 0, 10, answer), to_game(16, 0x01020306, 0, 99, "default"),
                  to_game(16, 0x01020307, 0, 10, answer)]})


ROUTES["web_connected_voice_only"] = web_connected(("voice",), "1")
ROUTES["web_connected_mobile_only"] = web_connected(("mobile",), "1")
ROUTES["web_connected_both"] = web_connected(("voice", "mobile"), "1")
ROUTES["web_connected_none"] = web_connected((), "0")


@pytest.fixture(scope="module")
def single(module_backend_factory):
    """The oracle: one backend without a cluster."""
    return module_backend_factory.start(debug=True)


@pytest.fixture(scope="module")
def three(module_nats, module_backend_factory):
    with ready_nodes(module_backend_factory, module_nats, 3, debug=True) as nodes:
        yield nodes


_one_node: dict[str, ScriptRun] = {}


def one_node_run(name: str, single, players) -> ScriptRun:
    """The script's run on the single backend, made once and checked against what it must give."""
    if name not in _one_node:
        steps, expected = ROUTES[name]
        run = ScriptRun([single], {}, players, quiet=0.3).run(steps)
        assert run.recording() == expected, f"one node gives another outcome than the table says for {name}"
        _one_node[name] = run
    return _one_node[name]


@pytest.mark.parametrize("placement", list(PLACEMENTS))
@pytest.mark.parametrize("route", list(ROUTES))
def test_route_across_nodes_gives_what_one_node_gives(single, three, players, route, placement):
    oracle = one_node_run(route, single, players)
    steps, _ = ROUTES[route]
    run = ScriptRun(three, PLACEMENTS[placement], players).run(steps, expected=oracle)
    assert run.recording() == oracle.recording()
