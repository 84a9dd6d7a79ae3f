"""The soak's link proxy (scripts/soak/linkproxy.py) adds no fault of its own: bytes pass both
ways unchanged and in order, a peer that stops reading stops the other (it holds a bounded
amount), a cut closes the slot's connections and refuses new ones for its time only, and the
end of its standard input ends it. Against a TCP echo server of the test's own on 127.0.0.1."""

import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import REPO

PROXY = REPO / "scripts/soak/linkproxy.py"


class Upstream:
    """A TCP server on a free port: echoes what it reads, or (`reading=False`) reads nothing."""

    def __init__(self, reading: bool = True):
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.reading = reading
        self.accepted = 0
        self.conns = []
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.conns.append(c)
            if self.reading:
                threading.Thread(target=self._echo, args=(c,), daemon=True).start()

    @staticmethod
    def _echo(c):
        try:
            while data := c.recv(65536):
                c.sendall(data)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def proxy():
    made = []

    def start(upstream: Upstream):
        p = subprocess.Popen([sys.executable, str(PROXY), str(upstream.port)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
        made.append((p, upstream))
        return p

    yield start
    for p, upstream in made:
        if p.poll() is None:
            p.kill()
        p.wait(10)
        upstream.close()


def ask(p, line: str) -> str:
    p.stdin.write(line + "\n")
    p.stdin.flush()
    return p.stdout.readline().split()


def listen(p, slot: int) -> int:
    words = ask(p, f"listen {slot}")
    assert words[:2] == ["listening", str(slot)], words
    return int(words[2])


def connect(port: int) -> socket.socket:
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    return s


def test_bytes_pass_both_ways_unchanged_and_in_order(proxy):
    p = proxy(Upstream())
    port = listen(p, 1)
    data = os.urandom(4 << 20)
    with connect(port) as s:
        got = bytearray()

        def read():
            while len(got) < len(data):
                chunk = s.recv(1 << 16)
                if not chunk:
                    return
                got.extend(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        for i in range(0, len(data), 1000):  # many small writes, as a node's link makes them
            s.sendall(data[i:i + 1000])
        reader.join(20)
    assert bytes(got) == data


def test_a_peer_that_reads_nothing_stops_the_other_within_a_bound(proxy):
    p = proxy(Upstream(reading=False))
    port = listen(p, 1)
    with connect(port) as s:
        s.settimeout(0.5)
        sent, chunk = 0, b"x" * 65536
        while sent < (256 << 20):
            try:
                sent += s.send(chunk)
            except (TimeoutError, socket.timeout):
                break
    # The kernel's buffers on both sides of the proxy, and its own BUFFER: tens of MiB at most.
    assert sent < (64 << 20), f"{sent >> 20} MiB taken by a proxy whose far end reads nothing"


def test_a_cut_closes_the_slots_links_refuses_for_its_time_and_spares_the_others(proxy):
    upstream = Upstream()
    p = proxy(upstream)
    cut_port, other_port = listen(p, 1), listen(p, 2)
    cut_side, other = connect(cut_port), connect(other_port)
    for s in (cut_side, other):
        s.sendall(b"ping")
        assert s.recv(4) == b"ping"
    before = time.monotonic()
    words = ask(p, "cut 1 0.4")  # answered when the cut is over
    after = time.monotonic()
    assert words[:2] == ["cut", "1"], words
    t0, t1 = float(words[2]), float(words[3])
    assert before <= t0 and abs((t1 - t0) - 0.4) < 0.01 and t1 <= after
    assert cut_side.recv(10) == b""  # closed by the cut
    other.sendall(b"still")
    assert other.recv(5) == b"still"
    with connect(cut_port) as again:  # after the cut: through again
        again.sendall(b"back")
        assert again.recv(4) == b"back"


def test_during_a_cut_new_connections_are_closed_at_once(proxy):
    upstream = Upstream()
    p = proxy(upstream)
    port = listen(p, 1)
    p.stdin.write("cut 1 1.0\n")
    p.stdin.flush()
    time.sleep(0.2)
    accepted = upstream.accepted
    with connect(port) as s:
        s.settimeout(2)
        assert s.recv(10) == b""
    assert upstream.accepted == accepted  # nothing reached the engine's side
    assert p.stdout.readline().split()[:2] == ["cut", "1"]


def test_the_end_of_its_input_ends_it_and_its_connections(proxy):
    p = proxy(Upstream())
    port = listen(p, 1)
    s = connect(port)
    p.stdin.close()
    assert p.wait(5) == 0
    s.settimeout(2)
    assert s.recv(10) == b""
    s.close()
