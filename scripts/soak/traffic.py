"""The soak's peers and their numbered frames.

Players have a voice and a mobile page, each a key ("<uuid>.v", "<uuid>.m") held by one
connection at a time; "proxy-1" and "lobby-1" are the game servers. A stream is a numbered
sequence of frames from one key to another; each frame carries "<stream>:<seq>" as its args, so
that wherever it lands (or bounces) it is told apart:

  pp  page -> its partner page   status 10, dest 3 or 2; a partner away bounces as the page's
                                 notice (status 10, cmdID 58299 or 5456, the frame's cmdNumber)
  pg  page -> proxy              dest 10; with no proxy it is dropped (no answer exists)
  gp  proxy -> page              dest 2 or 3; a page away bounces as status 14, fields echoed
  lp  lobby -> proxy             dest 10; with no proxy it is dropped

Threads: one reader (epoll over every open connection), one sender (paced), one mover (a page
to another node about once a second), a scheduler (delayed and repeated attempts), a small pool
that opens pages' connections (each open is a blocking handshake and a first request), and a
thread for each game server on its way back. A key being moved
sends nothing until its new connection is attached, so that none of its frames leave from a
connection that is being replaced.
"""

import heapq
import os
import random
import selectors
import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

import websocket

from harness import GameServer, Page, game_frame, page_frame, uuid_field
from wire import parse_args, server_frames

DATA_ID = 7                          # the cmdID of every numbered frame
SYNC_ID, SYNC_CMD = 0xEE, 4321       # a page's first request: answered once it is attached
GAME_SYNC_ID = 0x5A5A
BOUNCE_TO_VOICE, BOUNCE_TO_MOBILE = 58299 & 0xFF, 5456 & 0xFF
# How the load splits between the kinds of streams (frames a second, as shares of the rate).
SHARES = {"pp": 0.4, "pg": 0.2, "gp": 0.3, "lp": 0.1}
MOVE_HOLD = 0.5       # a moved page's old connection is read this long after the new one is attached
RETRY = 0.1           # between two attempts to reconnect
RECONNECT_BOUND = 60  # how long a key tries to come back before it gives up
OPEN_TIMEOUT = 5      # a new connection's first request must be answered within this
READ_CHUNK = 1 << 16  # what one read of a connection takes at most
OPENERS = 8           # connections being opened at once (each a handshake and a first request)


@dataclass
class Stream:
    id: int
    kind: str
    src: str
    dst: str
    uuid: str
    next: int = 0

    def frame(self, q: int) -> bytes:
        args = b"%d:%d" % (self.id, q)
        n = q & 0xFFFF
        if self.kind == "pp":
            return page_frame(10, DATA_ID, 3 if self.src.endswith(".v") else 2, n, args)
        if self.kind == "pg":
            return page_frame(10, DATA_ID, 10, n, args)
        if self.kind == "gp":
            return game_frame(10, DATA_ID, 2 if self.dst.endswith(".v") else 3, self.uuid, n, args)
        return game_frame(10, DATA_ID, 10, self.uuid, n, args)


@dataclass(eq=False)
class Conn:
    id: int
    key: str
    role: str          # voice, mobile, proxy, lobby
    node: object       # the harness Backend it is connected to
    ws: object = None
    sock: object = None  # the socket as registered: the client drops its own reference when it closes it
    open: bool = True
    inbox: bytearray = field(default_factory=bytearray)  # bytes read, not yet a whole frame


@dataclass
class Key:
    name: str
    role: str
    token: str = ""    # a page's cookie
    uuid: str = ""
    conn: Conn | None = None   # the connection that holds it, None while away
    busy: bool = False         # being moved or reconnected
    home: object = None        # a game server's node: it always comes back there


class Traffic:
    def __init__(self, history, nodes, players: list[dict], rate: float, seed: int, dead_after: float):
        self.history = history
        self.nodes = nodes           # callable: the serving nodes (harness Backends) right now
        self.rate = rate
        self.rng = random.Random(seed)
        self.dead_after = dead_after
        self.lock = threading.Lock()
        self.keys: dict[str, Key] = {}
        self.conns: dict[int, Conn] = {}
        self.next_conn = 1
        self.streams: list[Stream] = []
        self.by_kind: dict[str, list[Stream]] = {k: [] for k in SHARES}
        self.pp_of: dict[str, Stream] = {}   # a page's own stream to its partner: its bounces
        self.loading = False
        self.halt = threading.Event()
        self.pool = ThreadPoolExecutor(max_workers=OPENERS, thread_name_prefix="open")
        self.later_heap: list = []
        self.later_cv = threading.Condition()
        self.sel = selectors.DefaultSelector()
        self.wake_r, self.wake_w = os.pipe()
        os.set_blocking(self.wake_r, False)
        self.sel.register(self.wake_r, selectors.EVENT_READ, None)
        self.commands: list = []
        self.commands_lock = threading.Lock()
        self._make_keys(players)
        self.threads = [threading.Thread(target=f, name=n, daemon=True)
                        for f, n in ((self._read_loop, "reader"), (self._later_loop, "later"))]
        for t in self.threads:
            t.start()

    # ---------------------------------------------------------------- keys and streams
    def _make_keys(self, players):
        self.keys["proxy-1"] = Key("proxy-1", "proxy")
        self.keys["lobby-1"] = Key("lobby-1", "lobby")
        for p in players:
            u = p["uuid"]
            v, m = f"{u}.v", f"{u}.m"
            self.keys[v] = Key(v, "voice", p["voice"], u)
            self.keys[m] = Key(m, "mobile", p["mobile"], u)
            for kind, src, dst in (("pp", v, m), ("pp", m, v), ("pg", v, "proxy-1"), ("pg", m, "proxy-1"),
                                   ("gp", "proxy-1", v), ("gp", "proxy-1", m), ("lp", "lobby-1", "proxy-1")):
                s = Stream(len(self.streams), kind, src, dst, u)
                self.streams.append(s)
                self.by_kind[kind].append(s)
                if kind == "pp":
                    self.pp_of[src] = s
                self.history.emit("stream", time.monotonic(), s=s.id, kind=kind, src=src, dst=dst)

    def page_keys(self) -> list[Key]:
        return [k for k in self.keys.values() if k.role in ("voice", "mobile")]

    # ---------------------------------------------------------------- opening
    def _new_conn(self, key: Key, node) -> Conn:
        with self.lock:
            c = Conn(self.next_conn, key.name, key.role, node)
            self.next_conn += 1
        return c

    def open(self, key: Key, node, why: str) -> Conn | None:
        """Opens a connection for `key` on `node` and waits until it is attached (its first
        request answered); frames that arrive before that answer are recorded too. None when
        the node refused or did not answer in time."""
        t0 = time.monotonic()
        c = self._new_conn(key, node)
        try:
            if key.role in ("proxy", "lobby"):
                c.ws = GameServer(node, key.name).ws
                c.ws.set_mask_key(self._mask_key)
                c.ws.settimeout(1)
                c.ws.send_binary(game_frame(11, GAME_SYNC_ID, 1, "sync", 99))
            else:
                c.ws = Page(node, key.token).ws
                c.ws.set_mask_key(self._mask_key)
                c.ws.settimeout(1)
                c.ws.send_binary(page_frame(11, SYNC_ID, 1, SYNC_CMD))
            deadline = t0 + OPEN_TIMEOUT
            while True:
                if time.monotonic() > deadline:
                    raise TimeoutError("no answer to the first request")
                try:
                    frame = c.ws.recv_frame()
                except websocket.WebSocketTimeoutException:
                    continue
                if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
                    raise ConnectionError(f"closed: {frame.data[:2].hex()}")
                if frame.opcode != websocket.ABNF.OPCODE_BINARY:
                    continue
                answer = self._first_answer(c, frame.data)
                if answer == "busy":
                    c.ws.send_binary(page_frame(11, SYNC_ID, 1, SYNC_CMD))
                elif answer:
                    break
        except Exception as e:  # refused (503 while fenced), reset, or too slow: the caller decides
            self.history.emit("open_failed", time.monotonic(), c=c.id, key=key.name, node=node.node_name,
                              why=why, t0=round(t0, 6), error=f"{type(e).__name__}: {e}"[:200])
            if c.ws is not None:
                try:
                    c.ws.shutdown()
                except Exception:
                    pass
            return None
        t = time.monotonic()
        with self.lock:
            # The key is this connection's before the reader can see it close: a close then
            # finds the key held and sends it back.
            self.conns[c.id] = c
            self.keys[key.name].conn = c
        self.history.emit("open", t, c=c.id, key=key.name, role=key.role, node=node.node_name, why=why,
                          t0=round(t0, 6))
        self._post(("add", c))
        return c

    @staticmethod
    def _mask_key(n: int) -> bytes:
        """The client's masks without a system call each (its default reads os.urandom): the
        backend only requires that frames be masked."""
        return random.getrandbits(8 * n).to_bytes(n, "little")

    def _first_answer(self, c: Conn, data: bytes):
        """True for the answer that says `c` is attached, "busy" for a 12 to it, else the frame
        is recorded as any other."""
        if c.role in ("proxy", "lobby"):
            if len(data) >= 40 and data[6:38] == uuid_field("sync"):
                return data[0] == 16
        elif len(data) >= 4:
            status, cmd_id, cmd = struct.unpack_from("<BBH", data)
            if cmd_id == SYNC_ID and cmd == SYNC_CMD:
                return "busy" if status == 12 else status == 16
        self._on_frame(c, data, time.monotonic())
        return False

    # ---------------------------------------------------------------- the reader
    def _post(self, command, wait: bool = False):
        done = threading.Event() if wait else None
        with self.commands_lock:
            self.commands.append((command, done))
        os.write(self.wake_w, b"x")
        if done is not None:
            done.wait(5)

    def _read_loop(self):
        while not self.halt.is_set():
            for skey, _ in self.sel.select(timeout=0.05):
                if skey.data is None:
                    try:
                        os.read(self.wake_r, 4096)
                    except BlockingIOError:
                        pass
                    continue
                try:
                    self._readable(skey.data)
                except Exception as e:
                    self.soak_error(f"reader: connection {skey.data.id}", e)
                    self._closed(skey.data, 1006, "backend")
            with self.commands_lock:
                commands, self.commands = self.commands, []
            for (what, c), done in commands:
                try:
                    if what == "add":
                        if c.open:
                            c.sock = c.ws.sock
                            self.sel.register(c.sock, selectors.EVENT_READ, c)
                    elif what == "own close":
                        self._closed(c, 1000, "soak")
                except Exception as e:  # the soak's own fault: recorded, and the checker refuses the run
                    self.soak_error(f"reader: {what} of connection {c.id}", e)
                finally:
                    if done is not None:
                        done.set()

    def _readable(self, c: Conn):
        """Takes what the socket holds with one read and handles every whole frame in it. The
        client library would read each frame with two system calls, each a turn of the
        interpreter's lock: under the soak's other threads that lag would show as latency."""
        try:
            data = c.sock.recv(READ_CHUNK)
        except (TimeoutError, BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._closed(c, 1006, "backend")
            return
        t = time.monotonic()
        c.inbox += data
        for opcode, payload in server_frames(c.inbox):
            if opcode == 2:
                self._on_frame(c, payload, t)
            elif opcode == 8:
                self._closed(c, struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else 1005, "backend")
                return

    def _closed(self, c: Conn, code: int, by: str):
        """Runs on the reader thread: `c` is over; its key, if `c` held it, is away."""
        if not c.open:
            return
        c.open = False
        if c.sock is not None:
            try:
                self.sel.unregister(c.sock)
            except (KeyError, ValueError):
                pass
        self.history.emit("close", time.monotonic(), c=c.id, code=code, by=by)
        key = self.keys[c.key]
        with self.lock:
            held = key.conn is c
            if held:
                key.conn = None
            # A key being moved is seen to by its move, which finds it away when it ends.
            back = held and by == "backend" and not key.busy and self.loading and not self.halt.is_set()
            if back:
                key.busy = True
        if by == "backend":
            try:
                c.ws.shutdown()
            except Exception:
                pass
        if back:
            self._come_back(key, avoid=c.node)

    def soak_error(self, where: str, e: BaseException):
        self.history.emit("soak_error", time.monotonic(), where=where, error=f"{type(e).__name__}: {e}"[:300])

    def close_own(self, c: Conn):
        """Closes `c` from the soak's side: nothing it receives from now on is read."""
        self._post(("own close", c), wait=True)
        try:
            c.ws.send_close()
        except Exception:
            pass
        try:
            c.ws.shutdown()
        except Exception:
            pass

    # ---------------------------------------------------------------- what arrives
    def _on_frame(self, c: Conn, data: bytes, t: float):
        if c.role in ("voice", "mobile"):
            self._to_page(c, data, t)
        else:
            self._to_game_server(c, data, t)

    def _to_page(self, c: Conn, data: bytes, t: float):
        if len(data) < 4:
            return self._odd(c, data, t)
        status, cmd_id, cmd = struct.unpack_from("<BBH", data)
        args = data[4:]
        if status == 1 and cmd == 2:
            return  # the periodic ping
        if (found := parse_args(args)) is not None:
            return self.history.frame("rx", t, c.id, *found)
        if status == 10 and not args and cmd_id in (BOUNCE_TO_VOICE, BOUNCE_TO_MOBILE):
            stream = self.pp_of[c.key]
            last = stream.next - 1
            q = last - ((last - cmd) & 0xFFFF)  # the latest frame sent with that cmdNumber
            if q >= 0:
                return self.history.frame("bounce", t, c.id, stream.id, q)
        self._odd(c, data, t)

    def _to_game_server(self, c: Conn, data: bytes, t: float):
        if len(data) < 40:
            return self._odd(c, data, t)
        status, cmd_id, dest = struct.unpack_from("<BIB", data)
        (cmd,) = struct.unpack_from("<H", data, 38)
        args = data[40:]
        if c.role == "proxy" and (status, cmd_id, dest, cmd) == (10, 1, 2, 15) and args in (b"1", b"2"):
            uuid = data[6:38].rstrip(b"\0").decode(errors="replace")
            return self.history.emit("notice", t, c=c.id, key=f"{uuid}.{'m' if args == b'1' else 'v'}")
        if c.role == "proxy" and (found := parse_args(args)) is not None:
            return self.history.frame("bounce" if status == 14 else "rx", t, c.id, *found)
        self._odd(c, data, t)

    def _odd(self, c: Conn, data: bytes, t: float):
        self.history.emit("odd", t, c=c.id, hex=data[:64].hex())

    # ---------------------------------------------------------------- coming back
    def _come_back(self, key: Key, avoid):
        """A key whose connection the backend ended: a game server comes back to its node at
        once; a page elsewhere, half of them at once and half after dead_after + 2 s (so that
        their disconnection notices are due)."""
        if key.role in ("proxy", "lobby"):
            # A game server is a client of its own: its return waits for no page's.
            threading.Thread(target=self._game_server_back, args=(key,), name=f"back-{key.name}", daemon=True).start()
            return
        with self.lock:
            at_once = self.rng.random() < 0.5
        deadline = time.monotonic() + (0 if at_once else self.dead_after + 2) + RECONNECT_BOUND
        if at_once:
            self._submit(self._attempt, key, avoid, deadline)
        else:
            self.later(time.monotonic() + self.dead_after + 2, lambda: self._submit(self._attempt, key, avoid, deadline))

    def _submit(self, fn, *args):
        try:
            self.pool.submit(fn, *args)
        except RuntimeError:  # the pool is shut: the soak is ending
            pass

    def _attempt(self, key: Key, avoid, deadline: float):
        """One try to bring a page back (key.busy is set); a failed one is tried again RETRY
        later, from the scheduler, so that no page holds an opener while the nodes refuse it."""
        node = self._pick(avoid)
        if node is not None and self.open(key, node, "reconnect") is not None:
            with self.lock:
                key.busy = False
            return
        if time.monotonic() + RETRY < deadline and not self.halt.is_set() and self.loading:
            self.later(time.monotonic() + RETRY, lambda: self._submit(self._attempt, key, avoid, deadline))
        else:
            with self.lock:
                key.busy = False  # given up: it stays away

    def _game_server_back(self, key: Key):
        deadline = time.monotonic() + RECONNECT_BOUND
        try:
            while time.monotonic() < deadline and not self.halt.is_set() and self.loading:
                if self.open(key, key.home, "reconnect") is not None:
                    return
                time.sleep(RETRY)
        finally:
            with self.lock:
                key.busy = False

    def _pick(self, avoid=None):
        serving = self.nodes()
        others = [n for n in serving if n is not avoid]
        if others:
            return self.rng.choice(others)
        return None

    def later(self, at: float, fn):
        with self.later_cv:
            heapq.heappush(self.later_heap, (at, id(fn), fn))
            self.later_cv.notify()

    def _later_loop(self):
        while not self.halt.is_set():
            with self.later_cv:
                now = time.monotonic()
                if self.later_heap and self.later_heap[0][0] <= now:
                    _, _, fn = heapq.heappop(self.later_heap)
                else:
                    wait = self.later_heap[0][0] - now if self.later_heap else 0.1
                    self.later_cv.wait(min(wait, 0.1))
                    continue
            fn()

    # ---------------------------------------------------------------- start and moves
    def connect_all(self, placement, game_homes: dict):
        """Every key connected: the game servers on their nodes, each page on `placement(key)`."""
        for name, node in game_homes.items():
            key = self.keys[name]
            key.home = node
            if self.open(key, node, "initial") is None:
                raise RuntimeError(f"{name} could not connect to {node.node_name}")

        def one(key):
            if self.open(key, placement(key), "initial") is None:
                raise RuntimeError(f"page {key.name} could not connect")

        for f in [self.pool.submit(one, k) for k in self.page_keys()]:
            f.result()

    def move_one(self):
        """Moves a random attached page to another serving node: the new connection first (a
        takeover, as a page reconnecting elsewhere with its cookie), then the old one closes."""
        with self.lock:
            candidates = [k for k in self.page_keys() if k.conn is not None and not k.busy]
            if not candidates:
                return
            key = self.rng.choice(candidates)
            key.busy = True
            old = key.conn
        self.pool.submit(self._move, key, old)

    def _move(self, key: Key, old: Conn):
        """Runs with key.busy set. The new connection takes the key when it is attached."""
        node = self._pick(avoid=old.node)
        new = self.open(key, node, "move") if node is not None else None
        with self.lock:
            # The old connection may have ended meanwhile (its node died): come back as any
            # key whose connection the backend ended.
            away = new is None and key.conn is None
            if not away:
                key.busy = False
        if away:
            self._come_back(key, avoid=old.node)
            return
        if new is not None:
            time.sleep(MOVE_HOLD)
            self.close_own(old)

    # ---------------------------------------------------------------- sending
    def send_loop(self, until: float):
        """Sends the numbered frames at the rate, shared between the kinds, until `until`."""
        start = time.monotonic()
        sent = {k: 0 for k in SHARES}
        while not self.halt.is_set() and (now := time.monotonic()) < until:
            for kind, share in SHARES.items():
                due = int((now - start) * self.rate * share) - sent[kind]
                for _ in range(max(0, due)):
                    sent[kind] += 1
                    self._send(self.rng.choice(self.by_kind[kind]))
            time.sleep(0.005)

    def _send(self, s: Stream):
        key = self.keys[s.src]
        c = key.conn
        if c is None or key.busy or not c.open:
            return
        q = s.next
        s.next += 1
        t = time.monotonic()
        try:
            c.ws.send_binary(s.frame(q))
        except (websocket.WebSocketException, OSError) as e:
            self.history.emit("send_failed", time.monotonic(), c=c.id, s=s.id, q=q, error=type(e).__name__)
            return
        self.history.frame("tx", t, c.id, s.id, q)

    # ---------------------------------------------------------------- the end
    def open_conns(self) -> list[Conn]:
        with self.lock:
            return [c for c in self.conns.values() if c.open]

    def close_pages(self):
        for c in [c for c in self.open_conns() if c.role in ("voice", "mobile")]:
            self.close_own(c)

    def close_game_servers(self):
        for c in [c for c in self.open_conns() if c.role in ("proxy", "lobby")]:
            self.close_own(c)

    def stop(self):
        self.loading = False
        self.halt.set()
        self.pool.shutdown(wait=True, cancel_futures=True)
        for t in self.threads:
            t.join(5)
        for c in self.open_conns():
            try:
                c.ws.shutdown()
            except Exception:
                pass
        os.close(self.wake_r)
        os.close(self.wake_w)
