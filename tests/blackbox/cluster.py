"""Several backends joined through a real nats-server: the engine process and the nodes' settings."""

import atexit
import contextlib
import json
import os
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

from harness import (REPO, SECRETS, UPGRADE, Backend, GameServer, Page, T, free_port, http_request,
                     parse_game_frame, parse_to_page, seed_session, yaml_scalar)

NATS_SERVER = Path(os.environ.get("RELAY_NATS_SERVER", "/usr/sbin/nats-server"))

# The engine's configuration is the one local runs use (scripts/local_run.py), so that tests run
# against the limits, the TLS and the permissions the deployment ships.
sys.path.insert(0, str(REPO / "scripts"))
import engine_secrets  # noqa: E402
from engine_secrets import RELAY_USER, TENANT_USER, EngineSecrets  # noqa: E402
from local_run import engine_config  # noqa: E402

# The test engines check the users' passwords at every connect: a low bcrypt cost keeps that quick.
TEST_BCRYPT_COST = 4

_secrets: EngineSecrets | None = None


def session_secrets() -> EngineSecrets:
    """The CA, certificates and passwords of every engine of this test run, made once (a few
    tens of milliseconds) and removed at its end, watched for in the backends' logs."""
    global _secrets
    if _secrets is None:
        directory = Path(tempfile.mkdtemp(prefix="relay-engine-tls-"))
        atexit.register(shutil.rmtree, directory, True)
        _secrets = watch_logs_for(engine_secrets.make(directory))
    return _secrets


def watch_logs_for(secrets: EngineSecrets) -> EngineSecrets:
    """Registers the set's passwords and a piece of each private key for the scan of the
    backends' logs at their stop."""
    for user in (RELAY_USER, TENANT_USER):
        SECRETS.add(secrets.password(user))
    for key in (secrets.node.key, secrets.engine.key, secrets.ca.key):
        SECRETS.add(key.read_text().splitlines()[1])
    return secrets


def violations(log: str) -> list[str]:
    """The engine's log lines for a publish or subscribe its permissions refused."""
    return [ln for ln in log.splitlines() if "Publish Violation" in ln or "Subscription Violation" in ln]

# Short timings, so that a fence or a peer's death shows within seconds; they keep
# dead_after > fence_after + 3 * link_ping + heartbeat (1 + 1.5 + 0.25 < 4), and are stretched
# alike for sanitized builds, whose pings would otherwise come late.
TEST_TIMINGS = {key: T(seconds) for key, seconds in
                {"link_ping": 0.5, "heartbeat": 0.25, "fence_after": 1, "dead_after": 4, "probe_timeout": 1}.items()}


class NatsServer:
    """One nats-server on free ports of 127.0.0.1 with JetStream on and its store in `workdir`:
    with `secure` (the default) as local runs have it, TLS verifying its clients' certificates,
    the relay's account with its permissions and another tenant's (the CA and passwords of
    `secrets`, else the session's), else plain and open. stop() and start() again keep the ports
    (a restart of the same server), pause() and resume() freeze and thaw it (SIGSTOP, SIGCONT)."""

    def __init__(self, workdir: Path, secure: bool = True, secrets: EngineSecrets | None = None):
        assert NATS_SERVER.exists(), f"no nats-server at {NATS_SERVER}: scripts/setup.sh installs it"
        self.workdir = workdir
        self.port, self.http_port = free_port(), free_port()
        self.tls = (secrets or session_secrets()) if secure else None
        self.conf = workdir / "nats-server.conf"
        self.configure()
        self.store = workdir / "store"
        self.log_path = workdir / "nats-server.log"
        self.proc: subprocess.Popen | None = None
        self.paused = False

    def configure(self, max_payload: str | None = None):
        """Writes its configuration: the one local runs use, with another max_payload when
        given ("64KB"); a running server reads it at its next start."""
        self.max_payload = max_payload
        text = engine_config(self.port, self.http_port, self.tls, bcrypt_cost=TEST_BCRYPT_COST)
        if max_payload is not None:
            text = text.replace("max_payload: 2MB", f"max_payload: {max_payload}")
            assert f"max_payload: {max_payload}" in text
        self.conf.write_text(text, encoding="utf-8")

    @property
    def url(self) -> str:
        return f"{'tls' if self.tls else 'nats'}://127.0.0.1:{self.port}"

    def node_settings(self) -> dict:
        """The cluster keys of a node that reaches this engine as the relay's user."""
        if self.tls is None:
            return {"nats_urls": self.url}
        return {"nats_urls": self.url, "tls_ca_file": str(self.tls.ca.cert), "tls_cert_file": str(self.tls.node.cert),
                "tls_key_file": str(self.tls.node.key), "user": RELAY_USER,
                "password_file": str(self.tls.password_file(RELAY_USER))}

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout: float = 10) -> "NatsServer":
        """Starts it and waits until its monitoring /healthz answers 200, at most `timeout` s. At
        its first start a port that another process took since it was picked is picked again (a
        few times at most); a restart keeps its ports, which the nodes' URLs name."""
        first = self.proc is None
        for attempt in range(3):
            try:
                return self._start(timeout)
            except PortTaken:
                if not first or attempt == 2:
                    raise
                self.port, self.http_port = free_port(), free_port()
                self.configure(self.max_payload)
        raise AssertionError("unreachable")

    def _start(self, timeout: float) -> "NatsServer":
        assert not self.alive(), "nats-server is already running"
        since = self.log_path.stat().st_size if self.log_path.exists() else 0
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen([str(NATS_SERVER), "-c", str(self.conf), "-js", "-sd", str(self.store)],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)
        finally:
            log.close()
        deadline = time.monotonic() + timeout
        while not self.healthy():
            if self.proc.poll() is not None:
                this_start = self.log_path.read_bytes()[since:].decode(errors="replace")
                failure = PortTaken if "address already in use" in this_start else AssertionError
                raise failure(f"nats-server exited with {self.proc.returncode}:\n{this_start[-3000:]}")
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"nats-server not healthy after {timeout} s:\n{self.log()[-3000:]}")
            time.sleep(0.05)
        return self

    def stop(self):
        """Stops it (SIGTERM, then SIGKILL after 10 s); a paused server is thawed first."""
        if not self.alive():
            return
        if self.paused:
            self.resume()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)

    def pause(self):
        os.kill(self.pid, signal.SIGSTOP)
        self.paused = True

    def resume(self):
        os.kill(self.pid, signal.SIGCONT)
        self.paused = False

    def healthy(self) -> bool:
        try:
            return http_request(self.http_port, "GET", "/healthz", timeout=1).status == 200
        except OSError:
            return False

    def monitor(self, path: str) -> dict:
        """A monitoring endpoint's JSON (/varz, /connz, /jsz)."""
        resp = http_request(self.http_port, "GET", path, timeout=T(5))
        assert resp.status == 200, (path, resp.status, resp.body)
        return json.loads(resp.body)

    def client_names(self) -> list[str]:
        return [c.get("name", "") for c in self.monitor("/connz").get("connections", [])]

    def log(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def check_permissions(self):
        """Fails when the engine refused any publish or subscribe for want of a permission: the
        relay's user must be granted all that the nodes do, and the tests leave nothing refused."""
        refused = violations(self.log())
        assert not refused, "the engine refused:\n" + "\n".join(refused[:10])


class PortTaken(AssertionError):
    """The engine could not listen on a port picked for it: another process has it now."""


class EngineRefused(Exception):
    """The engine would not have the client: its -ERR, or the TLS handshake's failure."""


class EngineClient:
    """A bare client of the engine, written here so that the tests can be any tenant: one
    connection (TLS with the session's CA and `cert`, when the engine wants TLS), no reconnects,
    nothing in the background; it answers the engine's pings while it reads."""

    def __init__(self, engine: NatsServer, user: str | None = None, password: str | None = None,
                 cert: engine_secrets.Certificate | None = None, tls: bool = True):
        self.sock = socket.create_connection(("127.0.0.1", engine.port), timeout=T(5))
        self.buf = b""
        try:
            info = json.loads(self._line().removeprefix(b"INFO "))
            if info.get("tls_required") and tls:
                context = ssl.create_default_context(cafile=str(engine.tls.ca.cert))
                if cert is not None:
                    context.load_cert_chain(str(cert.cert), str(cert.key))
                self.sock = context.wrap_socket(self.sock, server_hostname="127.0.0.1")
            connect = {"verbose": False, "pedantic": False, "protocol": 1, "name": "test-client"}
            if user is not None:
                connect.update(user=user, **{"pass": password})
            self._send(b"CONNECT " + json.dumps(connect).encode() + b"\r\nPING\r\n")
            answer = self._line()
        except (OSError, ssl.SSLError, ValueError) as e:
            self.close()
            raise EngineRefused(f"{type(e).__name__}: {e}") from None
        if answer != b"PONG":
            self.close()
            raise EngineRefused(answer.decode(errors="replace") or "closed")
        self.sids = 0
        self.held: list[tuple[str, bytes]] = []  # messages read while waiting for a PONG

    def _send(self, data: bytes):
        self.sock.sendall(data)

    def _fill(self, deadline: float):
        self.sock.settimeout(max(0.001, deadline - time.monotonic()))
        chunk = self.sock.recv(65536)
        if not chunk:
            raise OSError("the engine closed the connection")
        self.buf += chunk

    def _line(self, deadline: float | None = None) -> bytes:
        deadline = deadline or time.monotonic() + T(5)
        while b"\r\n" not in self.buf:
            self._fill(deadline)
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def publish(self, subject: str, payload: bytes, reply: str = ""):
        head = f"PUB {subject} {reply} {len(payload)}" if reply else f"PUB {subject} {len(payload)}"
        self._send(head.encode() + b"\r\n" + payload + b"\r\n")

    def subscribe(self, subject: str):
        self.sids += 1
        self._send(f"SUB {subject} {self.sids}\r\n".encode())

    def flush(self):
        """Waits until the engine has read all sent so far (its PONG to a PING); the messages that
        arrive meanwhile are kept for next_message."""
        self._send(b"PING\r\n")
        while (message := self._next(T(5), until_pong=True)) is not None:
            self.held.append(message)

    def next_message(self, timeout: float) -> tuple[str, bytes] | None:
        """The next message (subject, payload) within `timeout`, or None."""
        if self.held:
            return self.held.pop(0)
        return self._next(timeout, until_pong=False)

    def _next(self, timeout: float, until_pong: bool) -> tuple[str, bytes] | None:
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._line(deadline)
            except (TimeoutError, socket.timeout):
                if until_pong:
                    raise AssertionError("no PONG from the engine") from None
                return None
            if line == b"PING":
                self._send(b"PONG\r\n")
            elif line == b"PONG":
                if until_pong:
                    return None
            elif line.startswith(b"MSG "):
                parts = line.split()
                size = int(parts[-1])
                while len(self.buf) < size + 2:
                    self._fill(deadline)
                payload, self.buf = self.buf[:size], self.buf[size + 2:]
                return parts[1].decode(), payload
            elif line.startswith(b"-ERR"):
                raise AssertionError(f"the engine says {line!r}")

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()


def freeze(pid: int, timeout: float = 2):
    """SIGSTOP, and waits (at most `timeout`) until the process has stopped: the signal is only
    sent when kill returns."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        stat = Path(f"/proc/{pid}/stat").read_text()
        if stat[stat.rindex(")") + 2] == "T":
            return
        time.sleep(0.001)
    raise AssertionError(f"process {pid} not stopped {timeout} s after SIGSTOP")


class LinkCut:
    """A TCP relay on a free port of 127.0.0.1 in front of the engine, for one node's link:
    cut() ends the connections through it and turns new ones away (the node alone loses the
    engine, as in a partition), restore() lets them through again. Its threads end with stop()."""

    def __init__(self, engine: "NatsServer"):
        self.engine_port = engine.port
        self.scheme = "tls" if engine.tls else "nats"  # TLS passes through it end to end
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.1)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.open: list[socket.socket] = []
        self.is_cut = False
        self.halt = threading.Event()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    @property
    def url(self) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def _accept(self):
        while not self.halt.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            if self.is_cut:
                client.close()
                continue
            try:
                upstream = socket.create_connection(("127.0.0.1", self.engine_port), timeout=2)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, upstream]
            for src, dst in ((client, upstream), (upstream, client)):
                t = threading.Thread(target=self._pump, args=(src, dst), daemon=True)
                t.start()
                self.threads.append(t)

    @staticmethod
    def _pump(src: socket.socket, dst: socket.socket):
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        for sock in (src, dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        with self.lock:
            self.is_cut = True
            for sock in self.open:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
            self.open = []

    def restore(self):
        self.is_cut = False

    def stop(self):
        self.halt.set()
        self.cut()
        self.listener.close()
        for t in self.threads:
            t.join(5)


def with_web_settings(config: str, web: dict | None) -> str:
    """config.yaml text with more keys in its servers.web mapping, written after allowed_origins."""
    if not web:
        return config
    lines = config.splitlines(keepends=True)
    at = next(i for i, ln in enumerate(lines) if ln.startswith("    allowed_origins:"))
    extra = [f"    {key}: {yaml_scalar(v)}\n" for key, v in web.items()]
    return "".join(lines[:at + 1] + extra + lines[at + 1:])


class RelayNodes:
    """Starts backends as nodes of one cluster through a BackendFactory (which stops them): each
    with an admin listener, the same store, the engine's URL, node name n1, n2, ... in the order
    made, and the test timings, which `overrides` (cluster keys) replace, extend or, with None,
    leave out."""

    def __init__(self, factory, nats: NatsServer):
        self.factory = factory
        self.nats = nats
        self.made = 0

    def settings(self, name: str, overrides: dict) -> dict:
        """An override of None leaves that key out."""
        settings = {**self.nats.node_settings(), "node_name": name, **TEST_TIMINGS, **overrides}
        return {key: v for key, v in settings.items() if v is not None}

    def __call__(self, n: int, debug: bool = False, wait: bool = True, web: dict | None = None,
                 **overrides) -> list[Backend]:
        """`web` adds keys to servers.web (max_frames_per_second, ...)."""
        nodes = []
        for _ in range(n):
            self.made += 1
            name = f"n{self.made}"
            settings = self.settings(name, overrides)
            b = self.factory.start(debug=debug, wait=wait, config=lambda b: with_web_settings(
                b.default_config(debug=debug, admin=True, cluster=settings), web))
            b.node_name = name
            nodes.append(b)
        return nodes


def page_frames(page, want: int, timeout: float) -> list[tuple]:
    """Up to `want` frames (pings left out) that arrive within `timeout`."""
    got, deadline = [], time.monotonic() + timeout
    while len(got) < want:
        data = page._recv_binary(deadline - time.monotonic())
        if data is None:
            break
        f = parse_to_page(data)
        if not f.is_ping:
            got.append((f.status, f.cmd_id, f.cmd_number, f.args))
    return got


@contextlib.contextmanager
def ready_nodes(factory, engine: NatsServer, n: int, **kwargs):
    """n nodes joined through `engine` (RelayNodes' keywords), each ready; stopped on the way
    out, while their engine still runs."""
    nodes = RelayNodes(factory, engine)(n, **kwargs)
    try:
        for node in nodes:
            wait_readiness(node, 200, T(10))
        yield nodes
    finally:
        for node in nodes:
            node.stop()


def ws_status(b: Backend, token: str) -> int:
    """The status of a page's WebSocket upgrade with this cookie on the node's web listener."""
    return b.http("GET", "/ws", headers=UPGRADE + [("Cookie", f"token={token}")]).status


def readiness(b: Backend) -> tuple[int, bytes]:
    resp = http_request(b.admin_port, "GET", "/readyz", timeout=T(5))
    return resp.status, resp.body


def wait_readiness(b: Backend, status: int, timeout: float) -> bytes:
    """Waits until the node's /readyz answers `status`; returns the body."""
    deadline = time.monotonic() + timeout
    while (got := readiness(b))[0] != status:
        if time.monotonic() > deadline:
            raise AssertionError(f"/readyz of {getattr(b, 'node_name', b.workdir)} still {got} after {timeout} s, "
                                 f"not {status}")
        time.sleep(0.05)
    return got[1]


# ---------------------------------------------------------------- scripts run on one node and on several
#
# A script is a list of steps over roles: "voice", "mobile" (the pages of player 1; "voice2",
# "mobile2", ... those of player 2, ...), "proxy" and "lobby" (the game servers "proxy-1" and
# "lobby-1"). A placement maps roles to the index of the node they use (unnamed roles: node 0;
# "voice" also places "voice2", ...). Running one script on one node and on several nodes under a
# placement records, per connection, every frame it receives in order (pings left out, player
# uuids written as <P1>, <P2>, ...): the recordings must be the same.

SERVER_NAMES = {"proxy": "proxy-1", "lobby": "lobby-1"}


@dataclass(frozen=True)
class Step:
    kind: str
    role: str = ""
    make: Callable | None = None  # send: uuids -> the frame's bytes
    text: str = ""                # log: the message; restart: the server name


def connect(*roles: str) -> list[Step]:
    return [Step("connect", r) for r in roles]


def send(role: str, make: Callable) -> Step:
    """`make` receives the players' uuids (a list, player 1 first) and returns the frame."""
    return Step("send", role, make)


def close(role: str) -> Step:
    """Reads what the connection received so far, then closes it."""
    return Step("close", role)


def collect() -> Step:
    """Reads what every open connection has received until all are quiet."""
    return Step("collect")


def restart(at: str, name: str = "lobby-1") -> Step:
    """The restart route called on the node of role `at`; its status and body are recorded."""
    return Step("restart", at, text=name)


def log(at: str, msg: str) -> Step:
    """A line whose message starts with `msg` must appear on the node of role `at`, after the
    script's start."""
    return Step("log", at, text=msg)


def player_of(role: str) -> int:
    digits = role.lstrip("abcdefghijklmnopqrstuvwxyz")
    return int(digits) - 1 if digits else 0


def is_page(role: str) -> bool:
    return role.startswith(("voice", "mobile"))


class ScriptRun:
    """One run of a script on `nodes` under `where` (role -> node index)."""

    def __init__(self, nodes: list[Backend], where: dict, players, player_count: int = 1,
                 quiet: float = 0.2):
        self.nodes, self.where, self.quiet = nodes, where, quiet
        self.sessions = [seed_session(players, voice=True, mobile=True) for _ in range(player_count)]
        self.uuids = [s["uuid"] for s in self.sessions]
        self.conns: dict[str, object] = {}
        self.got: dict[str, list[bytes]] = {}
        self.points: list[dict[str, int]] = []  # per collect: how many frames each role had by then
        self.marks: dict[int, int] = {}

    def node_of(self, role: str) -> Backend:
        base = role.rstrip("0123456789")
        return self.nodes[self.where.get(role, self.where.get(base, 0))]

    # -- recording

    def _norm(self, data: bytes) -> bytes:
        for i, u in enumerate(self.uuids):
            data = data.replace(u.encode(), f"<P{i + 1}>".encode())
        return data

    def _keep(self, role: str, data: bytes) -> bool:
        if is_page(role):
            return not parse_to_page(data).is_ping
        # Frames about players of other scripts (a late notice of an earlier test) are not ours.
        frame = parse_game_frame(data)
        return frame.uuid == bytes(32) or frame.uuid_text in self.uuids

    def _read(self, roles: list[str], want: dict[str, int] | None):
        """Reads the connections of `roles` until each holds `want`'s count (at most T(5)) and
        then all have been quiet for `quiet` seconds."""
        deadline = time.monotonic() + T(5)
        last = time.monotonic()
        # The client reads a socket no further than the frame it returns: a socket with nothing
        # readable has no frame waiting.
        socks = {self.conns[role].ws.sock: role for role in roles}
        while True:
            ready, _, _ = select.select(list(socks), [], [], 0.02) if socks else ([], [], [])
            for sock in ready:
                role = socks[sock]
                data = self.conns[role]._recv_binary(T(1))
                if data is not None:
                    if self._keep(role, data):
                        self.got.setdefault(role, []).append(self._norm(data))
                    last = time.monotonic()
            now = time.monotonic()
            short = want and any(len(self.got.get(r, [])) < want.get(r, 0) for r in roles)
            if short and now < deadline:
                continue
            if now - last >= self.quiet or now > deadline + self.quiet:
                return

    def _collect(self, roles: list[str], expected):
        want = None if expected is None else expected.points[len(self.points)]
        self._read(roles, want)
        self.points.append({r: len(v) for r, v in self.got.items()})

    # -- steps

    def _connect(self, role: str):
        node = self.node_of(role)
        if is_page(role):
            voice = role.startswith("voice")
            page = Page(node, self.sessions[player_of(role)]["voice" if voice else "mobile"])
            page.sync(voice=voice)
            self.conns[role] = page
        else:
            gs = GameServer(node, SERVER_NAMES[role])
            gs.sync()
            self.conns[role] = gs

    def _close(self, role: str, expected):
        self._collect([role], expected)
        conn = self.conns.pop(role)
        node = self.node_of(role)
        since = node.mark() if not is_page(role) else 0
        conn.close()
        if not is_page(role):
            node.wait_for_log(since=since, msg=f"connection unregistered {conn.name} {conn.name}")

    def run(self, steps: list[Step], expected: "ScriptRun | None" = None) -> "ScriptRun":
        """Runs the steps; `expected` is the one-node run of the same script, whose counts tell
        how long to wait for frames that take a crossing's round trip."""
        try:
            started = False
            for step in steps:
                if step.kind != "connect" and not started:
                    started = True
                    if len(self.nodes) > 1:
                        time.sleep(0.05)  # the subscriptions reach the engine
                    if any(s.kind == "log" for s in steps):
                        self.marks = {id(n): n.mark() for n in {id(self.node_of(s.role)): self.node_of(s.role)
                                                                 for s in steps if s.kind == "log"}.values()}
                if step.kind == "connect":
                    self._connect(step.role)
                elif step.kind == "send":
                    self.conns[step.role].send(step.make(self.uuids))
                elif step.kind == "close":
                    self._close(step.role, expected)
                elif step.kind == "collect":
                    self._collect(list(self.conns), expected)
                elif step.kind == "restart":
                    node = self.node_of(step.role)
                    resp = node.http("GET", f"/v1/minecraft/{node.access_key}/{step.text}")
                    self.got.setdefault("http", []).append(b"%d %s" % (resp.status, resp.body))
                elif step.kind == "log":
                    node = self.node_of(step.role)
                    node.wait_for_log(lambda e, text=step.text: e["msg"].startswith(text), since=self.marks[id(node)])
                else:
                    raise AssertionError(f"unknown step {step}")
            self._collect(list(self.conns), expected)
        finally:
            self.finish()
        return self

    def finish(self):
        """Closes the pages, then the game servers, waiting until their names are free."""
        for role in [r for r in self.conns if is_page(r)]:
            self.conns.pop(role).close()
        servers = {role: self.conns.pop(role) for role in list(self.conns)}
        for role, gs in servers.items():
            node = self.node_of(role)
            since = node.mark()
            gs.close()
            node.wait_for_log(since=since, msg=f"connection unregistered {gs.name} {gs.name}")

    def recording(self) -> dict[str, list[bytes]]:
        return {role: frames for role, frames in self.got.items() if frames}
