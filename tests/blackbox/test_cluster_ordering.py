"""Order across nodes: what goes back to a sender keeps the order of its frames whatever each
frame's outcome (delivered elsewhere, bounced, probed), and one page's stream to its partner on
another node arrives whole and in order."""

import random
import threading
import time

import pytest

from cluster import ScriptRun, connect, page_frames, ready_nodes, send, with_web_settings
from harness import Page, T, client_frame, game_frame, page_frame, scrape, seed_session, value

# Pages send far more than a person would: no rate limit on them.
WEB = {"max_frames_per_second": 0}


@pytest.fixture(scope="module")
def single(module_backend_factory):
    return module_backend_factory.start(debug=True, config=lambda b: with_web_settings(b.default_config(), WEB))


@pytest.fixture(scope="module")
def three(module_nats, module_backend_factory):
    with ready_nodes(module_backend_factory, module_nats, 3, debug=True, web=WEB) as nodes:
        yield nodes


def proxy_mix(count: int = 300, seed: int = 7):
    """The proxy's frames, each kind mixed in at random: player 1 has both pages, player 2
    none, player 3 only a voice page. Each frame has its own cmdID and command number."""
    rng = random.Random(seed)

    def frame(i: int, kind: str):
        cmd_id, n = 0x10000 + i, 1000 + i
        return {
            "absent_page": lambda u: game_frame(11, cmd_id, 2, u[1], n, b"\xff%d" % i),
            "absent_partner": lambda u: game_frame(16, cmd_id, 3, u[2], n, b"m%d" % i),
            "backend_99": lambda u: game_frame(11, cmd_id, 1, u[i % 3], 99),
            "web_connected_held": lambda u: game_frame(11, cmd_id, 1, u[2], 10),
            "web_connected_absent": lambda u: game_frame(11, cmd_id, 1, u[1], 10),
            "present_voice": lambda u: game_frame(10, cmd_id, 2, u[0], n, b"v%d" % i),
            "present_mobile": lambda u: game_frame(16, cmd_id, 3, u[0], n, b"m%d" % i),
        }[kind]

    kinds = ["absent_page", "absent_partner", "backend_99", "web_connected_held", "web_connected_absent",
             "present_voice", "present_mobile"]
    return [send("proxy", frame(i, rng.choice(kinds))) for i in range(count)]


MIX = connect("voice", "mobile", "voice3", "proxy") + proxy_mix()

PLACEMENTS = {
    "proxy_on_c": {"voice": 0, "mobile": 1, "voice3": 1, "proxy": 2},
    "proxy_with_voice": {"voice": 0, "mobile": 1, "voice3": 1, "proxy": 0},
}

_one_node: list[ScriptRun] = []


@pytest.mark.parametrize("placement", list(PLACEMENTS))
def test_the_proxy_gets_one_nodes_sequence_for_a_mix_of_crossing_frames(single, three, players, placement):
    if not _one_node:
        _one_node.append(ScriptRun([single], {}, players, player_count=3, quiet=0.3).run(MIX))
    oracle = _one_node[0].recording()
    # Every kind of outcome is in the mix: 14s, answers "default", "1" and "0", deliveries.
    answers = [f[-1:] for f in oracle["proxy"] if f[0] == 16]
    assert {b"1", b"0", b"t"} <= set(answers) and any(f[0] == 14 for f in oracle["proxy"]), oracle["proxy"][:5]
    assert oracle.get("voice") and oracle.get("mobile")
    run = ScriptRun(three, PLACEMENTS[placement], players, player_count=3).run(MIX, expected=_one_node[0])
    got = run.recording()
    assert len(got.get("proxy", [])) == len(oracle["proxy"])
    assert got == oracle


def test_five_thousand_frames_from_voice_to_mobile_arrive_whole_and_in_order(three, players):
    count = 5000
    s = seed_session(players, voice=True, mobile=True)
    voice, mobile = Page(three[0], s["voice"]), Page(three[1], s["mobile"])
    try:
        voice.sync(voice=True)
        mobile.sync(voice=False)
        time.sleep(0.05)
        got: list = []
        reader = threading.Thread(target=lambda: got.extend(page_frames(mobile, count, T(30))))
        reader.start()
        for i in range(count):
            voice.send(page_frame(10, 5, 3, i & 0xFFFF, b"%05d" % i))
        reader.join(T(40))
        assert not reader.is_alive()
        expected = [(16, 5, i & 0xFFFF, b"%05d" % i) for i in range(count)]
        missing = sorted(set(range(count)) - {int(g[3]) for g in got})
        assert got == expected, f"{len(got)} of {count} arrived; first missing: {missing[:10]}"
        voice.expect_nothing(T(0.3))
        mobile.expect_nothing(T(0.3))
    finally:
        voice.close()
        mobile.close()


def test_a_burst_for_one_page_crosses_in_one_message_and_bounces_frame_by_frame(three, players):
    """Frames for one page that one pass of the sender's node reads go to the engine as one
    message: they arrive whole and in order, and when the page is connected nowhere each one
    comes back as its own missing-page notice, in order."""
    count = 40
    s = seed_session(players, voice=True, mobile=True)
    voice, mobile = Page(three[0], s["voice"]), Page(three[1], s["mobile"])
    burst = b"".join(client_frame(0x2, page_frame(10, 5, 3, 700 + i, b"%02d" % i)) for i in range(count))

    try:
        voice.sync(voice=True)
        mobile.sync(voice=False)
        time.sleep(0.05)
        before = value(scrape(three[0]), "relay_cluster_batches_total")
        voice.send_raw(burst)  # one write: read in one pass
        assert page_frames(mobile, count, T(10)) == [(16, 5, 700 + i, b"%02d" % i) for i in range(count)]
        assert value(scrape(three[0]), "relay_cluster_batches_total") > before, "no batch was published"

        mobile.close()
        time.sleep(T(0.3))  # node 1 has let the page's subject go
        voice.send_raw(burst)
        assert page_frames(voice, count, T(10)) == [(10, 187, 700 + i, b"") for i in range(count)]
        voice.expect_nothing(T(0.3))
    finally:
        voice.close()
        mobile.close()
