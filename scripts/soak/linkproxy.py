"""TCP proxies between the nodes and the engine, one listener per node, so that the soak can cut
one node's link for a moment (a link blip) while the others keep theirs.

A process of its own, so that the soak's Python threads never delay a byte. It passes bytes
through unchanged and in order, with no delay of its own beyond one loop turn, and holds at
most BUFFER bytes per direction: it reads from one side only while the other side's unsent
bytes are under that, so a slow side slows its peer down, as a direct connection would. An end
that closes (or fails) closes its peer too, as the engine's or the node's close would.

Commands, one a line on standard input; answers on standard output:
  listen SLOT        -> "listening SLOT PORT": a listener on 127.0.0.1 for slot SLOT
  cut SLOT SECONDS   -> "cut SLOT T0 T1" once the cut is over: every connection of the slot is
                        closed at T0 and new ones are closed as soon as they are accepted until
                        T1 (time.monotonic(), the clock the soak records with)
An end of standard input ends the process (the soak is gone): it closes everything and exits.

    linkproxy.py ENGINE_PORT
"""

import errno
import os
import selectors
import socket
import sys
import time

BUFFER = 1 << 20          # unsent bytes held per direction, at most
CHUNK = 1 << 16
MAX_CONNECTIONS = 16      # per slot: a node has one link; a few more while one reconnects


class Side:
    """One socket of a proxied connection and the bytes waiting to be written to it."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.out = bytearray()
        self.peer: "Side | None" = None
        self.connecting = False


class Proxy:
    def __init__(self, engine_port: int):
        self.engine_port = engine_port
        self.sel = selectors.DefaultSelector()
        self.listeners: dict[int, socket.socket] = {}    # slot -> listener
        self.slot_of_listener: dict[socket.socket, int] = {}
        self.pairs: dict[int, set[Side]] = {}             # slot -> its client sides
        self.cut_until: dict[int, tuple[float, float]] = {}  # slot -> (start, end)
        self.control = bytearray()
        self.running = True
        self.sel.register(sys.stdin.buffer.fileno(), selectors.EVENT_READ, "control")

    # ---- the selector's interest, from each side's state
    def update(self, side: Side):
        if side.sock.fileno() < 0:
            return
        mask = 0
        if side.connecting or side.out:
            mask |= selectors.EVENT_WRITE
        if not side.connecting and side.peer is not None and not side.peer.connecting and len(side.peer.out) < BUFFER:
            mask |= selectors.EVENT_READ
        try:
            key = self.sel.get_key(side.sock)
        except KeyError:
            key = None
        if mask == 0:
            if key is not None:
                self.sel.unregister(side.sock)
        elif key is None:
            self.sel.register(side.sock, mask, side)
        elif key.events != mask:
            self.sel.modify(side.sock, mask, side)

    def close_pair(self, side: Side):
        for s in (side, side.peer):
            if s is None or s.sock.fileno() < 0:
                continue
            try:
                self.sel.unregister(s.sock)
            except KeyError:
                pass
            s.sock.close()
        for clients in self.pairs.values():
            clients.discard(side)
            if side.peer is not None:
                clients.discard(side.peer)

    # ---- commands
    def command(self, line: str):
        words = line.split()
        if words[:1] == ["listen"] and len(words) == 2:
            slot = int(words[1])
            lst = socket.create_server(("127.0.0.1", 0))
            lst.setblocking(False)
            self.listeners[slot] = lst
            self.slot_of_listener[lst] = slot
            self.pairs.setdefault(slot, set())
            self.sel.register(lst, selectors.EVENT_READ, "listener")
            say(f"listening {slot} {lst.getsockname()[1]}")
        elif words[:1] == ["cut"] and len(words) == 3:
            slot, seconds = int(words[1]), float(words[2])
            start = time.monotonic()
            self.cut_until[slot] = (start, start + seconds)
            for client in list(self.pairs.get(slot, ())):
                self.close_pair(client)
        else:
            say(f"error unknown command {line!r}")

    def read_control(self):
        data = os.read(sys.stdin.buffer.fileno(), 4096)
        if not data:
            self.running = False
            return
        self.control += data
        while b"\n" in self.control:
            line, _, rest = self.control.partition(b"\n")
            self.control = bytearray(rest)
            self.command(line.decode())

    # ---- connections
    def accept(self, lst: socket.socket):
        try:
            client, _ = lst.accept()
        except BlockingIOError:
            return
        slot = self.slot_of_listener[lst]
        cut = self.cut_until.get(slot)
        if (cut is not None and time.monotonic() < cut[1]) or len(self.pairs[slot]) >= MAX_CONNECTIONS:
            client.close()
            return
        client.setblocking(False)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        upstream.setblocking(False)
        upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        err = upstream.connect_ex(("127.0.0.1", self.engine_port))
        if err not in (0, errno.EINPROGRESS):
            upstream.close()
            client.close()
            return
        a, b = Side(client), Side(upstream)
        a.peer, b.peer = b, a
        b.connecting = err == errno.EINPROGRESS
        self.pairs[slot].add(a)
        self.update(a)
        self.update(b)

    def writable(self, side: Side):
        if side.connecting:
            if side.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                self.close_pair(side)
                return
            side.connecting = False
            self.update(side.peer)
        if side.out:
            try:
                n = side.sock.send(side.out)
            except BlockingIOError:
                n = 0
            except OSError:
                self.close_pair(side)
                return
            del side.out[:n]
        self.update(side)
        self.update(side.peer)

    def readable(self, side: Side):
        try:
            data = side.sock.recv(CHUNK)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.close_pair(side)
            return
        peer = side.peer
        peer.out += data
        self.writable(peer)

    def run(self):
        while self.running:
            self.end_cuts()
            for key, mask in self.sel.select(timeout=0.05):
                if key.data == "control":
                    self.read_control()
                elif key.data == "listener":
                    self.accept(key.fileobj)
                else:
                    side = key.data
                    if side.sock.fileno() < 0:
                        continue
                    if mask & selectors.EVENT_WRITE:
                        self.writable(side)
                    if mask & selectors.EVENT_READ and side.sock.fileno() >= 0:
                        self.readable(side)
        for clients in self.pairs.values():
            for client in list(clients):
                self.close_pair(client)
        for lst in self.listeners.values():
            lst.close()

    def end_cuts(self):
        now = time.monotonic()
        for slot, (start, end) in list(self.cut_until.items()):
            if now >= end:
                del self.cut_until[slot]
                say(f"cut {slot} {start:.6f} {end:.6f}")


def say(line: str):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


if __name__ == "__main__":
    Proxy(int(sys.argv[1])).run()
