"""A TLS link's reads never hold the node's link thread: while a record from the engine is cut
short (its rest not sent yet), the node goes on with its timers and its writes. The engine here is
a stand-in that speaks just enough of the engine's protocol, because it must send half a TLS
record and hold the rest, which a real engine never does on purpose (a stalled network or
engine does)."""

import json
import socket
import ssl
import threading
import time

from cluster import session_secrets
from harness import T, free_port


class HalfRecordEngine:
    """Accepts one node on a free port of 127.0.0.1: INFO in plain text, then TLS with the
    session's engine certificate; answers every PING with a PONG, counts the node's heartbeats,
    and, when asked, sends half of one record and holds the other half."""

    def __init__(self):
        self.port = free_port()
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self.heartbeats: list[float] = []
        self.lock = threading.Lock()
        self.held: bytes | None = None
        self.hold_next = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        self.listener.settimeout(T(15))
        conn, _ = self.listener.accept()
        conn.settimeout(0.05)
        tls = session_secrets()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(tls.engine.cert), str(tls.engine.key))
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        session = context.wrap_bio(incoming, outgoing, server_side=True)
        info = {"server_id": "stand-in", "version": "2.9.10", "proto": 1, "headers": True, "max_payload": 2097152,
                "tls_required": True}
        conn.sendall(b"INFO " + json.dumps(info).encode() + b"\r\n")
        plain = b""
        handshaken = False
        try:
            while not self.stop.is_set():
                try:
                    data = conn.recv(65536)
                    if not data:
                        return
                    incoming.write(data)
                except socket.timeout:
                    pass
                if not handshaken:
                    try:
                        session.do_handshake()
                        handshaken = True
                    except ssl.SSLWantReadError:
                        pass
                else:
                    try:
                        while True:
                            plain += session.read(65536)
                    except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                        pass
                    plain = self._handle(plain, session)
                if self.hold_next.is_set() and self.held is None:
                    session.write(b"PING\r\n")
                    record = outgoing.read()
                    self.held = record[len(record) // 2:]
                    conn.sendall(record[:len(record) // 2])
                    continue
                if self.held is None and outgoing.pending:
                    conn.sendall(outgoing.read())
        finally:
            conn.close()

    def _handle(self, plain: bytes, session) -> bytes:
        """Handles the node's whole protocol lines (a PUB with its body); returns what is left."""
        while b"\r\n" in plain:
            line, rest = plain.split(b"\r\n", 1)
            if line.startswith(b"PUB "):
                size = int(line.split()[-1])
                if len(rest) < size + 2:
                    break  # its body is still on its way
                if line.split()[1].endswith(b".hb"):
                    with self.lock:
                        self.heartbeats.append(time.monotonic())
                rest = rest[size + 2:]
            elif line == b"PING":
                session.write(b"PONG\r\n")
            plain = rest
        return plain

    def heartbeats_between(self, start: float, end: float) -> int:
        with self.lock:
            return sum(1 for t in self.heartbeats if start <= t <= end)

    def close(self):
        self.stop.set()
        self.thread.join(T(5))
        self.listener.close()


def test_a_record_cut_short_leaves_the_node_beating_and_writing(backend_factory):
    engine = HalfRecordEngine()
    tls = session_secrets()
    try:
        node = backend_factory.start(config=lambda b: b.default_config(admin=True, cluster={
            "nats_urls": f"tls://127.0.0.1:{engine.port}", "tls_ca_file": str(tls.ca.cert), "node_name": "half",
            "roster": False, "link_ping": T(0.5), "heartbeat": T(0.1), "fence_after": T(5), "dead_after": T(10)}))
        deadline = time.monotonic() + T(10)
        while engine.heartbeats_between(0, time.monotonic()) < 3:
            assert time.monotonic() < deadline, "no heartbeat reached the stand-in engine"
            time.sleep(0.05)
        engine.hold_next.set()
        while engine.held is None:
            time.sleep(0.01)
        held_at = time.monotonic()
        time.sleep(T(0.8))  # less than the two pings the node waits for before it gives the link up
        beats = engine.heartbeats_between(held_at + T(0.1), time.monotonic())
        assert beats >= 3, f"{beats} heartbeats while a record waited for its rest: the link thread was held"
        assert node.alive()
    finally:
        engine.close()
