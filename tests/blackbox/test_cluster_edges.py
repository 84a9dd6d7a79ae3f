"""Settings of the cluster that cannot work are refused: a nats_urls with no URL in it stops the
start, and an engine that cannot carry the biggest frame the listeners take keeps the node from
taking connections, while a frame too big for it fails as a failed write does."""

import time

import pytest

from cluster import page_frames, readiness, wait_readiness
from harness import UPGRADE, Page, T, page_frame, seed_session


def wait_reason(node, text: bytes, timeout: float) -> bytes:
    """Waits until the node's /readyz answers 503 with `text` in its body; returns the body."""
    deadline = time.monotonic() + timeout
    while True:
        status, body = readiness(node)
        if status == 503 and text in body:
            return body
        assert time.monotonic() < deadline, (node.node_name, status, body)
        time.sleep(0.05)


@pytest.mark.parametrize("urls", [" , ", ",", "\t,\t,"])
def test_nats_urls_without_a_url_stops_the_start(backend_factory, urls):
    b = backend_factory.create()
    b.write_files(b.default_config(cluster={"nats_urls": urls}), b.default_settings())
    b.start(wait=False)
    assert b.wait_exit() == 1
    assert len(b.plain()) == 1, b.stderr()
    line = b.plain()[0]
    assert line.startswith("invalid config yaml: cluster.nats_urls names no URL"), line
    assert b.banner_counts() == (0, 0)


def test_an_engine_whose_max_payload_is_too_small_keeps_the_node_from_taking_connections(
        relay_nodes, nats, players):
    """The engine restarts with a max_payload below the listeners' 1 MiB frames: both listeners'
    /ws answer 503 and /readyz names the keys; the pages already connected stay, and a frame the
    engine cannot carry is warned as a failed write on its sender's node, never lost silently."""
    a, b = relay_nodes(2, fence_after=T(2))  # the engine's restart fences nothing
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    s = seed_session(players, voice=True, mobile=True)
    voice, mobile = Page(a, s["voice"]), Page(b, s["mobile"])
    voice.sync(voice=True)
    mobile.sync(voice=False)
    try:
        nats.stop()
        nats.configure(max_payload="64KB")
        nats.start()
        for node in (a, b):
            body = wait_reason(node, b"max_payload", T(10))
            assert b"servers.web.max_message_bytes and servers.minecraft.max_message_bytes" in body, body
            assert b"max_payload (65536)" in body, body
            assert b"cluster link down" not in body, body
        other = seed_session(players, voice=True)
        assert a.http("GET", "/ws", headers=UPGRADE + [("Cookie", f"token={other['voice']}")]).status == 503
        refused = a.mc_http("GET", f"/ws?s=lobby-1&ak={a.access_key}&c=x", headers=UPGRADE)
        assert refused.status == 503, refused.status

        mark = a.mark()
        voice.send(page_frame(10, 1, 3, 7, b"x" * 70000))
        voice.send(page_frame(10, 1, 3, 8, b"small"))
        assert page_frames(mobile, 2, T(2)) == [(16, 1, 8, b"small")]
        a.wait_for_log(lambda e: e["msg"].startswith("write:") and "Maximum Payload" in e["msg"], since=mark,
                       t="webVoice")
    finally:
        voice.close()
        mobile.close()
