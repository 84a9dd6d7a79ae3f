"""relay_cluster_dropped_total, reason by reason, made from outside a real cluster: each case makes
one fault (a node cut off from the engine, the engine paused under a node's sends, a page that
stops reading what another node's page sends it) and says by how much each node's reasons must
move: the one its fault names by the frames it dropped, every other reason not at all.

not_held, slow_consumer and woken are left to NodeTest: they come from a frame that meets its
destination's release half-way, from the engine library's own queues, and from which of a woken
node's threads first sees the time it slept, none of which a peer can make happen on demand."""

import contextlib
import time

import pytest

from cluster import LinkCut, wait_readiness
from harness import Page, T, page_frame, parse_to_page, scrape, seed_session, value
from test_cluster_failures import Reader, page_pair
from test_cluster_recovery import wait_unresolved_zero

REASONS = ("link_down", "link_full", "not_held", "slow_consumer", "over_share", "woken")

# Limits that never bind, so that a page can send megabytes in a moment.
UNLIMITED_WEB = {"max_frames_per_second": 1000000, "max_bytes_per_second": 1000000000}


def dropped(node) -> dict:
    samples = scrape(node)
    return {r: value(samples, "relay_cluster_dropped_total", reason=r) for r in REASONS}


def wait_until(done, timeout: float, every: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(every)
    return True


def crossed(node) -> tuple[float, float]:
    """The frames the node sent to other nodes and received from them."""
    samples = scrape(node)
    return (value(samples, "relay_cluster_frames_total", dir="out"),
            value(samples, "relay_cluster_frames_total", dir="in"))


def voice_frames(node) -> float:
    return value(scrape(node), "relay_page_frames_total", **{"from": "voice"})


def frames_read(page, timeout: float) -> int:
    """How many frames (pings left out) the page reads until nothing comes for `timeout`."""
    n = 0
    while (data := page._recv_binary(timeout)) is not None:
        n += not parse_to_page(data).is_ping
    return n


class Watch:
    """A node's reasons when the fault is about to be made, and what the case expects of them."""

    def __init__(self, node):
        self.node, self.before, self.expect = node, dropped(node), {}

    def moved(self) -> dict:
        now = dropped(self.node)
        return {r: now[r] - self.before[r] for r in REASONS}

    def expected(self) -> dict:
        return {r: float(self.expect.get(r, 0)) for r in REASONS}


# ---------------------------------------------------------------- the faults

def link_down(relay_nodes, nats, players, stack) -> list[Watch]:
    """A's link cut (a partition of A alone): a page's frames to its other page on B, sent between
    A seeing the link go and its fence, each fail at once."""
    cut = LinkCut(nats)
    stack.callback(cut.stop)
    a, = relay_nodes(1, nats_urls=cut.url)
    b, = relay_nodes(1)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    _, voice, mobile = page_pair(players, a, b)
    stack.callback(voice.close)
    stack.callback(mobile.close)
    watches = [Watch(a), Watch(b)]
    since = a.mark()
    cut.cut()
    a.wait_for_log(msg="link down", since=since, timeout=T(5))
    for i in range(5):
        voice.send(page_frame(10, 1, 3, i, b"cut%d" % i))
    watches[0].expect = {"link_down": 5}
    return watches


def link_full_unresolved(relay_nodes, nats, players, stack) -> list[Watch]:
    """The engine paused under A's sends: with nothing confirmed, A's crossing sends past
    max_unresolved (8) fail. The page's other page is connected nowhere, so that only A is
    involved; the engine resumes once they have failed, well before A would fence."""
    a, = relay_nodes(1, max_unresolved=8)
    wait_readiness(a, 200, T(10))
    s = seed_session(players, voice=True, mobile=True)
    voice = Page(a, s["voice"])
    voice.sync(voice=True)
    stack.callback(voice.close)
    assert wait_unresolved_zero(a, T(2)) == 0, "crossing sends left open before the pause"
    watch = Watch(a)
    nats.pause()
    stack.callback(lambda: nats.paused and nats.resume())
    for i in range(12):
        voice.send(page_frame(10, 1, 3, i, b"open%d" % i))
    watch.expect = {"link_full": 4}
    wait_until(lambda: watch.moved() == watch.expected(), T(2))
    nats.resume()
    return [watch]


def link_full_buffer(relay_nodes, nats, players, stack) -> list[Watch]:
    """The engine paused under a page's big frames: once the sockets' buffers are full the link
    holds what A publishes, and past max_link_buffer_bytes (1 MiB) each send fails: every frame
    the page sent went out or was dropped. The other page is connected nowhere; the pings and the
    fence wait long enough for megabytes to pile up before the library or the node gives up."""
    a, = relay_nodes(1, web=UNLIMITED_WEB, max_link_buffer_bytes=1048576, link_ping=T(2), fence_after=T(3),
                     dead_after=T(10))
    wait_readiness(a, 200, T(10))
    s = seed_session(players, voice=True, mobile=True)
    voice = Page(a, s["voice"])
    voice.sync(voice=True)
    stack.callback(voice.close)
    watch = Watch(a)
    taken, (out, _) = voice_frames(a), crossed(a)
    nats.pause()
    stack.callback(lambda: nats.paused and nats.resume())
    frame = page_frame(10, 1, 3, 1, b"b" * 30000)
    sent = 0
    for _ in range(50):  # 45 MB at most: far past any socket buffer of the loopback
        for _ in range(30):
            voice.send(frame)
        sent += 30
        if watch.moved()["link_full"] > 0:
            break

    def settled() -> bool:
        moved = watch.moved()
        return voice_frames(a) - taken == sent and crossed(a)[0] - out + moved["link_full"] + moved["link_down"] == sent

    assert wait_until(settled, T(5)), "the page's frames were neither all sent nor all dropped"
    nats.resume()
    published = crossed(a)[0] - out
    assert published < sent, "no crossing send failed with the engine paused under 45 MB"
    watch.expect = {"link_full": sent - published}
    return [watch]


def over_share(relay_nodes, nats, players, stack) -> list[Watch]:
    """A page on A that reads nothing; its other page on B sends it big frames: past half of its
    queue (max_queue_bytes 256 KiB) A drops each and closes nobody. Each frame that reached A was
    either dropped or, once the page reads again, read."""
    a, b = relay_nodes(2, web={**UNLIMITED_WEB, "max_queue_bytes": 262144})
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    s = seed_session(players, voice=True, mobile=True)
    voice = Page(a, s["voice"], receive_buffer=4096)  # does not read from here on
    voice.sync(voice=True)
    stack.callback(voice.close)
    mobile = Page(b, s["mobile"])
    mobile.sync(voice=False)
    stack.callback(mobile.close)
    reader = Reader(mobile, parse_to_page)
    reader.start()
    stack.callback(reader.stop)
    watches = [Watch(a), Watch(b)]
    arrived = crossed(a)[1]
    sent = 0
    for _ in range(40):  # 24 MB at most, 600 KB at a time: past what the sockets hold, then the share
        for _ in range(20):
            mobile.send(page_frame(10, 1, 2, sent, b"m" * 30000))
            sent += 1
        assert wait_until(lambda: crossed(a)[1] - arrived >= sent, T(5)), \
            f"{crossed(a)[1] - arrived} of {sent} frames reached A"
        if watches[0].moved()["over_share"] > 0:
            break
    assert watches[0].moved()["over_share"] > 0, f"no frame past the page's share with {sent * 30} KB sent to it"
    written = frames_read(voice, T(1))
    assert reader.closed_by_backend is None, f"the sender was closed: {reader.closed_by_backend}"
    watches[0].expect = {"over_share": sent - written}
    return watches


CASES = {
    "link_down: a node cut off from the engine": link_down,
    "link_full: max_unresolved, the engine paused": link_full_unresolved,
    "link_full: max_link_buffer_bytes, the engine paused": link_full_buffer,
    "over_share: a page's frames past its share of another node's page": over_share,
}


@pytest.mark.parametrize("make", list(CASES.values()), ids=list(CASES))
def test_a_fault_moves_its_reason_by_the_frames_it_dropped_and_no_other(relay_nodes, nats, players, make):
    with contextlib.ExitStack() as stack:
        watches = make(relay_nodes, nats, players, stack)
        for w in watches:
            wait_until(lambda: w.moved() == w.expected(), T(3))
            assert w.moved() == w.expected(), f"node {w.node.node_name}"
