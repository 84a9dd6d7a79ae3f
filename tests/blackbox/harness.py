"""Helpers for driving the real backend binary: processes, logs, frames, clients, raw HTTP."""

import hashlib
import os
import re
import resource
import secrets
import signal
import socket
import struct
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import bson
import websocket

REPO = Path(__file__).resolve().parents[2]
BACKEND_BIN = Path(os.environ.get("RELAY_BACKEND_BIN", REPO / "build/backend/main/backend"))
TSAN = os.environ.get("RELAY_TSAN") == "1"
# Sanitized builds run several times slower; every wait below is scaled by this.
SLOWDOWN = 5 if TSAN else 1

TOKEN_ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"
CODE_LETTERS = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789"
CODE_LENGTH = 12

# The page origins the shared backends allow; written with blanks that the backend must drop.
ORIGINS = ["https://voice.dev.test", "https://voice.prod.test", "https://mobile.dev.test",
           "https://mobile.prod.test"]
ORIGINS_TEXT = "https://voice.dev.test, https://voice.prod.test,https://mobile.dev.test , https://mobile.prod.test"


# Every web code, session token and access key handed to a backend; no log line may hold one.
SECRETS: set[str] = set()


def T(seconds: float) -> float:
    """A time limit, stretched for slow (sanitized) builds."""
    return seconds * SLOWDOWN


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256hex(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()


def new_uuid() -> str:
    """A 32-character player uuid, as game frames carry exactly 32 bytes."""
    return secrets.token_hex(16)


def new_secret(prefix: str) -> str:
    """A distinctive secret value (never found by chance in a log), registered for the log scan."""
    value = f"{prefix}{secrets.token_hex(10)}"
    SECRETS.add(value)
    return value


# ---------------------------------------------------------------- logs

_PLAIN = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (.*)$")
_PAIR = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)=("(?:[^"\\]|\\.)*"|[^ ]*)(?: |$)')


def _unquote(value: str) -> str:
    if not value.startswith('"'):
        return value
    body, out, i = value[1:-1], [], 0
    simple = {"n": "\n", "t": "\t", "r": "\r", '"': '"', "\\": "\\", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = body[i + 1]
        if e in simple:
            out.append(simple[e])
            i += 2
        elif e == "x":
            out.append(chr(int(body[i + 2:i + 4], 16)))
            i += 4
        elif e == "u":
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        elif e == "U":
            out.append(chr(int(body[i + 2:i + 10], 16)))
            i += 10
        else:
            out.append(e)
            i += 2
    return "".join(out)


def parse_log_line(line: str) -> dict | None:
    """A levelled line as a dict of its fields (msg "" when absent), or None for any other line."""
    if not line.startswith("time="):
        return None
    entry, pos = {}, 0
    while pos < len(line):
        m = _PAIR.match(line, pos)
        if not m:
            return None
        entry[m.group(1)] = _unquote(m.group(2))
        pos = m.end()
    entry.setdefault("msg", "")
    entry["raw"] = line
    return entry


def parse_plain_line(line: str) -> str | None:
    """The message of a plain-log line ("YYYY/MM/DD hh:mm:ss message"), or None."""
    m = _PLAIN.match(line)
    return m.group(2) if m else None


def _matches(entry: dict, pred, fields: dict) -> bool:
    if any(entry.get(k) != v for k, v in fields.items()):
        return False
    return pred is None or pred(entry)


# ---------------------------------------------------------------- frames

def page_frame(status: int, cmd_id: int, dest: int, cmd_number: int, args: bytes | str = b"") -> bytes:
    """A web frame as a page sends it: status, cmdID, dest, cmdNumber (LE16), args."""
    if isinstance(args, str):
        args = args.encode()
    return struct.pack("<BBBH", status, cmd_id, dest, cmd_number) + args


@dataclass
class ToPage:
    status: int
    cmd_id: int
    cmd_number: int
    args: bytes

    @property
    def is_ping(self) -> bool:
        return self.status == 1 and self.cmd_number == 2


def parse_to_page(data: bytes) -> ToPage:
    """A web frame as the backend sends it to a page: status, cmdID, cmdNumber (LE16), args."""
    assert len(data) >= 4, f"frame to a page shorter than 4 bytes: {data!r}"
    status, cmd_id, cmd_number = struct.unpack("<BBH", data[:4])
    return ToPage(status, cmd_id, cmd_number, data[4:])


def uuid_field(uuid: str | bytes) -> bytes:
    raw = uuid.encode() if isinstance(uuid, str) else uuid
    return raw[:32].ljust(32, b"\0")


def game_frame(status: int, cmd_id: int, dest: int, uuid: str | bytes, cmd_number: int,
               args: bytes | str = b"") -> bytes:
    """A game frame: status, cmdID (LE32), dest, uuid (32 bytes zero-filled), cmdNumber (LE16), args."""
    if isinstance(args, str):
        args = args.encode()
    return struct.pack("<BIB", status, cmd_id, dest) + uuid_field(uuid) + struct.pack("<H", cmd_number) + args


@dataclass
class GameFrame:
    status: int
    cmd_id: int
    dest: int
    uuid: bytes
    cmd_number: int
    args: bytes
    raw: bytes = field(repr=False, default=b"")

    @property
    def uuid_text(self) -> str:
        return self.uuid.rstrip(b"\0").decode(errors="replace")


def parse_game_frame(data: bytes) -> GameFrame:
    assert len(data) >= 40, f"game frame shorter than 40 bytes: {data!r}"
    status, cmd_id, dest = struct.unpack("<BIB", data[:6])
    (cmd_number,) = struct.unpack("<H", data[38:40])
    return GameFrame(status, cmd_id, dest, data[6:38], cmd_number, data[40:], data)


def client_frame(opcode: int, payload: bytes = b"", fin: bool = True, masked: bool = True,
                 declared: int | None = None) -> bytes:
    """A WebSocket frame as a client sends it. `declared` states another payload length than
    the bytes that follow; the mask key is zero, so the payload goes out as it is."""
    n = len(payload) if declared is None else declared
    first = (0x80 if fin else 0) | opcode
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head = struct.pack(">BB", first, mask_bit | n)
    elif n < 65536:
        head = struct.pack(">BBH", first, mask_bit | 126, n)
    else:
        head = struct.pack(">BBQ", first, mask_bit | 127, n)
    return head + (b"\0\0\0\0" if masked else b"") + payload


# ---------------------------------------------------------------- raw HTTP

@dataclass
class Response:
    status: int
    reason: str
    headers: list[tuple[str, str]]
    body: bytes
    raw_head: bytes

    def header(self, name: str) -> str | None:
        """The first value of a header (letter case of the name ignored), None when absent."""
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_all(self, name: str) -> list[str]:
        return [v for k, v in self.headers if k.lower() == name.lower()]


def _read_until(sock: socket.socket, buf: bytearray, marker: bytes, deadline: float) -> int:
    while (i := buf.find(marker)) < 0:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"connection closed before {marker!r}: {bytes(buf)!r}")
        buf += chunk
    return i


def _fill(sock: socket.socket, buf: bytearray, n: int | None, deadline: float):
    """Reads until `buf` holds `n` bytes (None: until the peer closes)."""
    while n is None or len(buf) < n:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            if n is None:
                return
            raise ConnectionError(f"connection closed after {len(buf)} of {n} bytes")
        buf += chunk


def http_request(port: int, method: str, path: str, headers: dict | list | None = None,
                 timeout: float | None = None, body: bytes = b"", source: str | None = None) -> Response:
    """One HTTP/1.1 request over a fresh socket, answer read exactly (status line, headers, body).
    `source` binds the client's end to that address (any of 127/8 reaches the loopback)."""
    timeout = T(10) if timeout is None else timeout
    items = list(headers.items()) if isinstance(headers, dict) else list(headers or [])
    names = {k.lower() for k, _ in items}
    if "host" not in names:
        items.insert(0, ("Host", f"127.0.0.1:{port}"))
    if "connection" not in names:
        items.append(("Connection", "close"))
    if body:
        items.append(("Content-Length", str(len(body))))
    head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in items) + "\r\n"
    deadline = time.monotonic() + timeout
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=None if source is None else (source, 0)) as sock:
        sock.sendall(head.encode("latin-1") + body)
        buf = bytearray()
        end = _read_until(sock, buf, b"\r\n\r\n", deadline)
        raw_head = bytes(buf[:end])
        rest = bytearray(buf[end + 4:])
        lines = raw_head.decode("latin-1").split("\r\n")
        version, code, *reason = lines[0].split(" ", 2)
        hdrs = []
        for ln in lines[1:]:
            k, _, v = ln.partition(":")
            hdrs.append((k.strip(), v.strip()))
        resp = Response(int(code), reason[0] if reason else "", hdrs, b"", raw_head)
        if resp.status < 200:
            return resp
        if method == "HEAD" or resp.status in (204, 304):
            # No body belongs here: whatever arrives before the close is kept so tests can see it.
            try:
                _fill(sock, rest, None, min(deadline, time.monotonic() + T(0.5)))
            except (TimeoutError, socket.timeout):
                pass
            resp.body = bytes(rest)
            return resp
        te = (resp.header("Transfer-Encoding") or "").lower()
        if "chunked" in te:
            out = bytearray()
            while True:
                i = _read_until(sock, rest, b"\r\n", deadline)
                size = int(bytes(rest[:i]).split(b";")[0], 16)
                del rest[:i + 2]
                if size == 0:
                    break
                _fill(sock, rest, size + 2, deadline)
                out += rest[:size]
                del rest[:size + 2]
            resp.body = bytes(out)
        elif (length := resp.header("Content-Length")) is not None:
            _fill(sock, rest, int(length), deadline)
            resp.body = bytes(rest[:int(length)])
        else:
            _fill(sock, rest, None, deadline)
            resp.body = bytes(rest)
        return resp


UPGRADE = [("Connection", "Upgrade"), ("Upgrade", "websocket"), ("Sec-WebSocket-Version", "13"),
           ("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")]


# ---------------------------------------------------------------- backend process

def yaml_scalar(value) -> str:
    """A value as config.yaml writes it: booleans and numbers plain, texts double-quoted."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def cluster_block(settings: dict) -> str:
    """A top-level cluster: mapping of `settings` ({"nats_urls": ..., "fence_after": 1, ...})."""
    return "cluster:\n" + "".join(f"  {key}: {yaml_scalar(v)}\n" for key, v in settings.items())


class Backend:
    """One backend process in its own working directory, with config.yaml and the settings file."""

    def __init__(self, workdir: Path, mongo: dict | None, binary: Path | None = None):
        self.workdir = workdir
        self.binary = Path(binary or BACKEND_BIN)
        self.mc_port = free_port()
        self.web_port = free_port()
        self.access_key = new_secret("ak-")
        self.mongo = mongo
        self.proc: subprocess.Popen | None = None
        self.stdout_path = workdir / "stdout.txt"
        self.stderr_path = workdir / "stderr.txt"

    # -- configuration

    def default_config(self, debug: bool = True, allowed_origins: str = "", admin: bool = False,
                       cluster: dict | None = None) -> str:
        """config.yaml for this backend's ports and store; with `admin` an admin listener on a
        free port (then `admin_port`), with `cluster` a cluster: mapping of those keys."""
        m = self.mongo or {"host": "127.0.0.1", "port": free_port(), "db": "relay", "user": "relayuser",
                           "password": "unused"}
        return (
            f"debug: {'true' if debug else 'false'}\n"
            "orv_settings_config_path: settings.yaml\n"
            "mongodb:\n"
            f"  hostname: {m['host']}\n"
            f"  port: \"{m['port']}\"\n"
            f"  database: {m['db']}\n"
            f"  username: {m['user']}\n"
            f"  password: \"{m['password']}\"\n"
            "servers:\n"
            "  minecraft:\n"
            f"    host: 127.0.0.1:{self.mc_port}\n"
            f"    access_key: \"{self.access_key}\"\n"
            "  web:\n"
            f"    host: 127.0.0.1:{self.web_port}\n"
            f"    allowed_origins: \"{allowed_origins}\"\n"
            + (self._admin_block() if admin else "")
            + ("" if cluster is None else cluster_block(cluster))
        )

    def _admin_block(self) -> str:
        self.admin_port = free_port()
        return f"  admin:\n    host: 127.0.0.1:{self.admin_port}\n"

    @staticmethod
    def default_settings(letters: str = CODE_LETTERS, length: int = CODE_LENGTH) -> str:
        return f"voice_web_code:\n  letters: \"{letters}\"\n  length: {length}\n"

    def write_files(self, config: str | None, settings: str | None):
        """Writes config.yaml and settings.yaml; None leaves a file out."""
        if config is not None:
            (self.workdir / "config.yaml").write_text(config)
        if settings is not None:
            (self.workdir / "settings.yaml").write_text(settings)

    # -- process

    def start(self, wait: bool = True, argv0: str | None = None, open_files: int | None = None,
              stderr_unread: bool = False):
        """Starts the binary; `open_files` caps its descriptors (soft and hard limit alike). With
        `stderr_unread` its standard error is a pipe that nobody reads until `read_stderr`."""
        self.stdout_file = open(self.stdout_path, "wb")
        self.stderr_file = open(self.stderr_path, "wb")
        self._stderr_copier = None

        def cap_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen([argv0 or str(self.binary)], executable=str(self.binary), cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=self.stdout_file,
                                     stderr=subprocess.PIPE if stderr_unread else self.stderr_file,
                                     start_new_session=True, preexec_fn=cap_descriptors if open_files else None)
        if wait:
            self.wait_banners()
        return self

    def read_stderr(self):
        """From now on copies a standard error left unread (`start(stderr_unread=True)`) into
        the stderr file, where the log helpers find it."""
        if self.proc.stderr is None or self._stderr_copier is not None:
            return

        def copy():
            while chunk := self.proc.stderr.read1(1 << 16):
                self.stderr_file.write(chunk)
                self.stderr_file.flush()

        self._stderr_copier = threading.Thread(target=copy, daemon=True)
        self._stderr_copier.start()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stdout(self) -> str:
        return self.stdout_path.read_text(errors="replace")

    def stderr(self) -> str:
        return self.stderr_path.read_text(errors="replace")

    def banner_counts(self) -> tuple[int, int]:
        """How many minecraft and web start-up banners stdout holds."""
        out = self.stdout().splitlines()
        mc = sum(1 for ln in out if "minecraft" in ln and f"127.0.0.1:{self.mc_port}" in ln)
        web = sum(1 for ln in out if "web" in ln and f"127.0.0.1:{self.web_port}" in ln)
        return mc, web

    def wait_banners(self, count: int = 1, timeout: float | None = None):
        deadline = time.monotonic() + (timeout or T(15))
        while time.monotonic() < deadline:
            mc, web = self.banner_counts()
            if mc >= count and web >= count:
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"backend exited with {self.proc.returncode} before its banners\n"
                                     f"stdout:\n{self.stdout()}\nstderr:\n{self.stderr()[-4000:]}")
            time.sleep(0.05)
        raise AssertionError(f"no banners after start-up\nstdout:\n{self.stdout()}\nstderr:\n{self.stderr()[-4000:]}")

    def wait_exit(self, timeout: float | None = None) -> int:
        try:
            return self.proc.wait(timeout or T(15))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"backend still running\nstderr:\n{self.stderr()[-4000:]}") from None

    def rss_kib(self) -> int:
        """The process's resident memory (VmRSS) in KiB."""
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        """Stops the process (SIGTERM, then SIGKILL) and checks its stderr for races and secrets."""
        if self.proc is None:
            return
        crashed = self.proc.poll() is not None and self.proc.returncode < 0
        self.read_stderr()  # a log that still holds lines may be flushing them as it stops
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(T(5))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(T(5))
        if self._stderr_copier is not None:
            self._stderr_copier.join(T(5))
            self.proc.stderr.close()
        self.stdout_file.close()
        self.stderr_file.close()
        err = self.stderr()
        assert not crashed, f"backend died of signal {-self.proc.returncode}; see {self.stderr_path}"
        for report in ("ERROR: AddressSanitizer", "runtime error:"):
            assert report not in err, f"sanitizer report in {self.stderr_path}"
        if TSAN:
            assert "WARNING: ThreadSanitizer" not in err, f"ThreadSanitizer report in {self.stderr_path}"
        leaked = [s for s in SECRETS if s in err]
        assert not leaked, f"secrets written to the log {self.stderr_path}: {leaked}"

    # -- logs

    def logs(self) -> list[dict]:
        return [e for ln in self.stderr().splitlines() if (e := parse_log_line(ln))]

    def plain(self) -> list[str]:
        return [m for ln in self.stderr().splitlines() if (m := parse_plain_line(ln)) is not None]

    def grep(self, text: str) -> list[dict]:
        """The levelled lines that contain `text`: cheap where the log is large (frames of many
        KiB are logged byte by byte)."""
        with open(self.stderr_path, "rb") as f:
            data = f.read()
        return [e for ln in data.decode(errors="replace").splitlines() if text in ln and (e := parse_log_line(ln))]

    def mark(self) -> int:
        """The number of levelled lines so far: pass it as `since` to look only at later lines.
        The backend's log goes out from a writer thread of its own, a moment after the lines were
        made: the mark waits until the log has been quiet for a little while (at most a second), so
        that what an earlier step caused does not land after it."""
        deadline = time.monotonic() + T(1)
        size, quiet_since = self._stderr_size(), time.monotonic()
        while time.monotonic() < deadline and time.monotonic() - quiet_since < T(0.03):
            time.sleep(0.005)
            now = self._stderr_size()
            if now != size:
                size, quiet_since = now, time.monotonic()
        return len(self.logs())

    def _stderr_size(self) -> int:
        try:
            return self.stderr_path.stat().st_size
        except FileNotFoundError:
            return 0

    def find_logs(self, pred=None, since: int = 0, **fields) -> list[dict]:
        return [e for e in self.logs()[since:] if _matches(e, pred, fields)]

    def wait_for_log(self, pred=None, timeout: float | None = None, since: int = 0, **fields) -> dict:
        """The first levelled line (after `since`) with the given field values that `pred` accepts."""
        deadline = time.monotonic() + (timeout or T(5))
        while True:
            found = self.find_logs(pred, since, **fields)
            if found:
                return found[0]
            if time.monotonic() > deadline:
                tail = "\n".join(e["raw"] for e in self.logs()[since:][-40:])
                raise AssertionError(f"no log line with {fields} {pred or ''} after line {since}; got:\n{tail}")
            time.sleep(0.05)

    def barrier(self) -> int:
        """Makes the backend log a line of its own and waits for it; as the log keeps its order,
        every line caused earlier is written by then. Returns the number of lines before it."""
        self._barriers = getattr(self, "_barriers", 0) + 1
        marker = f"log-barrier-{self._barriers}"
        assert self.mc_http("GET", f"/ws?s={marker}").status == 401
        self.wait_for_log(msg=f"server name {marker}")
        return next(i for i, e in enumerate(self.logs()) if e["msg"] == f"server name {marker}")

    def logs_until_barrier(self, pred=None, since: int = 0, **fields) -> list[dict]:
        """The matching lines from `since` up to a fresh barrier: for checking that a line is absent."""
        end = self.barrier()
        return [e for e in self.logs()[since:end] if _matches(e, pred, fields)]

    # -- clients

    def http(self, method: str, path: str, headers=None, timeout=None, source: str | None = None) -> Response:
        return http_request(self.web_port, method, path, headers, timeout, source=source)

    def mc_http(self, method: str, path: str, headers=None, timeout=None) -> Response:
        return http_request(self.mc_port, method, path, headers, timeout)


# ---------------------------------------------------------------- metrics

def scrape(b) -> dict:
    """The samples of the backend's /metrics (its admin listener at b.admin_port), parsed by
    Prometheus's own text parser, as {(name, labels): value}."""
    from prometheus_client.parser import text_string_to_metric_families
    resp = http_request(b.admin_port, "GET", "/metrics", timeout=T(5))
    assert resp.status == 200
    assert resp.header("Content-Type").startswith("text/plain; version=0.0.4")
    return {(s.name, tuple(sorted(s.labels.items()))): s.value
            for family in text_string_to_metric_families(resp.body.decode()) for s in family.samples}


def value(samples: dict, name: str, **labels) -> float:
    """One sample of a scrape; 0 when absent."""
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


# ---------------------------------------------------------------- WebSocket clients

class _Socket:
    def __init__(self, url: str, headers: list[str], receive_buffer: int | None = None, source: str | None = None):
        # A small receive buffer makes a client that stops reading look stuck to the backend soon.
        opts = [(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)] if receive_buffer else []
        if source is None:
            self.ws = websocket.create_connection(url, header=headers, timeout=T(10), sockopt=opts)
            return
        # From another loopback address (any of 127/8 reaches the listener): a client of its own.
        port = int(url.split(":")[2].split("/")[0])
        sock = socket.create_connection(("127.0.0.1", port), timeout=T(10), source_address=(source, 0))
        for level, name, value in opts:
            sock.setsockopt(level, name, value)
        self.ws = websocket.create_connection(url, header=headers, timeout=T(10), socket=sock)

    def send(self, data: bytes):
        self.ws.send_binary(data)

    def send_text(self, text: str):
        self.ws.send(text)

    def _recv_binary(self, timeout: float) -> bytes | None:
        """The next binary message within `timeout`, or None; a close or an ended stream fails."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.ws.settimeout(left)
                try:
                    opcode, data = self.ws.recv_data()
                except websocket.WebSocketTimeoutException:
                    return None
                if opcode == websocket.ABNF.OPCODE_BINARY:
                    return data
                if opcode == websocket.ABNF.OPCODE_CLOSE:
                    raise AssertionError(f"connection closed by the backend: {data!r}")
        finally:
            self.ws.settimeout(T(10))  # what a send waits for, whatever the last read waited

    def drain(self, duration: float):
        """Reads and drops whatever arrives for `duration`; stops early when the connection ends."""
        deadline = time.monotonic() + duration
        try:
            while self._recv_binary(deadline - time.monotonic()) is not None:
                pass
        except (AssertionError, websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
            pass

    def send_raw(self, data: bytes):
        """Bytes written to the socket as they are, bypassing the client's framing."""
        self.ws.sock.sendall(data)

    def close_code(self, timeout: float) -> int | None:
        """The code of the backend's close frame (skipping data frames), or None when the
        connection ends or the time passes without one."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            self.ws.settimeout(left)
            try:
                frame = self.ws.recv_frame()  # raw: no close frame of ours goes back
            except websocket.WebSocketTimeoutException:
                return None
            except (websocket.WebSocketConnectionClosedException, ConnectionError, OSError):
                return None
            if frame.opcode == websocket.ABNF.OPCODE_CLOSE:
                return struct.unpack(">H", frame.data[:2])[0] if len(frame.data) >= 2 else 1005
        return None

    def close(self, code: int = 1000):
        try:
            self.ws.close(status=code, timeout=T(2))
        except Exception:
            pass

    def drop(self):
        """Ends the TCP connection without a closing handshake."""
        self.ws.shutdown()

    def is_open_to_backend(self) -> bool:
        return self.ws.connected


class GameServer(_Socket):
    """A game server connected to the minecraft listener."""

    def __init__(self, backend: Backend, name: str | None, key: str | None = None, c: str = "x",
                 receive_buffer: int | None = None):
        query = []
        if name is not None:
            query.append(f"s={name}")
        query.append(f"ak={backend.access_key if key is None else key}")
        query.append(f"c={c}")
        super().__init__(f"ws://127.0.0.1:{backend.mc_port}/ws?{'&'.join(query)}", [], receive_buffer)
        self.name = name

    def recv(self, timeout: float | None = None, uuid: str | bytes | None = None) -> GameFrame:
        """The next game frame (about `uuid` when given; frames about other players are skipped)."""
        deadline = time.monotonic() + (timeout or T(5))
        want = None if uuid is None else uuid_field(uuid)
        while True:
            data = self._recv_binary(deadline - time.monotonic())
            assert data is not None, f"game server {self.name}: no frame{'' if uuid is None else f' for {uuid!r}'}"
            frame = parse_game_frame(data)
            if want is None or frame.uuid == want:
                return frame

    def expect_nothing(self, duration: float = 0.7, uuid: str | bytes | None = None):
        want = None if uuid is None else uuid_field(uuid)
        deadline = time.monotonic() + duration
        while (data := self._recv_binary(deadline - time.monotonic())) is not None:
            frame = parse_game_frame(data) if len(data) >= 40 else None
            if want is None or frame is None or frame.uuid == want:
                raise AssertionError(f"game server {self.name}: unexpected frame {data!r}")

    def sync(self, timeout: float | None = None):
        """Waits until the hub has registered this connection: a request to the backend is answered."""
        self.send(game_frame(11, 0x5A5A, 1, "sync", 99))
        frame = self.recv(timeout, uuid="sync")
        assert (frame.status, frame.cmd_id, frame.args) == (16, 0x5A5A, b"default"), frame


class Page(_Socket):
    """A voice or mobile page connected to the web listener with its cookie."""

    def __init__(self, backend: Backend, token: str | None, headers: list[str] | None = None,
                 receive_buffer: int | None = None, source: str | None = None):
        hdrs = list(headers or [])
        if token is not None:
            hdrs.append(f"Cookie: token={token}")
        super().__init__(f"ws://127.0.0.1:{backend.web_port}/ws", hdrs, receive_buffer, source)
        self.pings = 0

    def recv(self, timeout: float | None = None, skip_ping: bool = True) -> ToPage:
        deadline = time.monotonic() + (timeout or T(5))
        while True:
            data = self._recv_binary(deadline - time.monotonic())
            assert data is not None, "page: no frame"
            frame = parse_to_page(data)
            if frame.is_ping:
                self.pings += 1
                if skip_ping:
                    continue
            return frame

    def expect_nothing(self, duration: float = 0.7):
        deadline = time.monotonic() + duration
        while (data := self._recv_binary(deadline - time.monotonic())) is not None:
            frame = parse_to_page(data) if len(data) >= 4 else None
            if frame is not None and frame.is_ping:
                self.pings += 1
                continue
            raise AssertionError(f"page: unexpected frame {data!r}")

    def request(self, cmd_id: int, dest: int, cmd_number: int, args: bytes | str = b"",
                status: int = 11) -> ToPage:
        self.send(page_frame(status, cmd_id, dest, cmd_number, args))
        return self.recv()

    def request_once_free(self, cmd_id: int, dest: int, cmd_number: int, args: bytes | str = b"") -> ToPage:
        """A request repeated while it is answered busy: an earlier one with this ID may still be
        finishing (its ID is removed just after its answer is written)."""
        deadline = time.monotonic() + T(2)
        while (reply := self.request(cmd_id, dest, cmd_number, args)).status == 12 and time.monotonic() < deadline:
            time.sleep(0.05)
        return reply

    def sync(self, voice: bool):
        """Waits until the hub has attached this page: an unknown command to the backend is answered."""
        reply = self.request_once_free(0xEE, 1, 4321)
        assert (reply.status, reply.cmd_id, reply.cmd_number) == (16, 0xEE, 4321), reply
        assert reply.args == (b"vdefault" if voice else b"mdefault"), reply


# ---------------------------------------------------------------- players and logins

def seed_player(players, uuid: str | None = None, voice_code: str | None = None, **extra) -> tuple[str, str]:
    """Inserts a player as the game side writes it; returns (uuid, voice web code)."""
    uuid = uuid or new_uuid()
    voice_code = voice_code or new_secret("vc")
    players.insert_one({"uuid": uuid, "voiceWebCode": voice_code, **extra})
    return uuid, voice_code


def seed_session(players, uuid: str | None = None, voice: bool = True, mobile: bool = False) -> dict:
    """A player with stored session digests; returns uuid and the cookie tokens."""
    uuid = uuid or new_uuid()
    doc, out = {"uuid": uuid}, {"uuid": uuid}
    for page, wanted in (("voice", voice), ("mobile", mobile)):
        if wanted:
            token = "".join(secrets.choice(TOKEN_ALPHABET) for _ in range(64))
            SECRETS.add(token)
            doc[f"{page}SessionToken"] = sha256hex(token)
            out[page] = token
    players.insert_one(doc)
    return out


_COOKIE = re.compile(r"^token=([^;]*); ")


def cookie_token(resp: Response) -> str | None:
    value = resp.header("Set-Cookie")
    if value is None:
        return None
    m = _COOKIE.match(value)
    assert m, f"unexpected Set-Cookie: {value}"
    SECRETS.add(m.group(1))
    return m.group(1)


def login(backend: Backend, page: str, code: str, method: str = "GET", headers=None,
          timeout: float | None = None, source: str | None = None) -> tuple[Response, str | None]:
    """Calls the login route of `page` ("voice" or "mobile"), from the address `source` when
    given; returns the answer and the cookie's token."""
    SECRETS.add(code)
    resp = backend.http(method, f"/v1/{page}/{code}", headers, timeout, source=source)
    return resp, cookie_token(resp)


def connect_pair(backend: Backend, players, voice: bool = True, mobile: bool = True) -> tuple[str, Page | None, Page | None]:
    """A player whose pages are connected (seeded sessions) and attached; returns (uuid, voice, mobile)."""
    s = seed_session(players, voice=voice, mobile=mobile)
    vp = mp = None
    if voice:
        vp = Page(backend, s["voice"])
        vp.sync(voice=True)
    if mobile:
        mp = Page(backend, s["mobile"])
        mp.sync(voice=False)
    return s["uuid"], vp, mp


# ---------------------------------------------------------------- store fault injection

class MongoFaultProxy:
    """A TCP relay in front of the store that answers one kind of command with an error reply
    instead of passing it on, so the backend's handling of a failing store operation can be seen.
    With `stall_marker`, commands holding those bytes pass `pass_first` times, and after that
    are held for ever: a store that accepted the connection and went silent."""

    OP_MSG = 2013

    def __init__(self, target_port: int, fail_command: str | None = None, stall_marker: bytes | None = None,
                 pass_first: int = 1):
        self.target_port = target_port
        self.fail_key = None if fail_command is None else fail_command.encode() + b"\0"
        self.stall_marker = stall_marker
        self.pass_first = pass_first
        self.seen_marker = 0
        self.stalled = 0
        self.failed = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._socks: list[socket.socket] = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._closed = True
        self._listener.close()
        for s in list(self._socks):
            try:
                s.close()
            except OSError:
                pass

    def _accept(self):
        while not self._closed:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target_port))
            self._socks += [client, server]
            threading.Thread(target=self._upstream, args=(client, server), daemon=True).start()
            threading.Thread(target=self._downstream, args=(server, client), daemon=True).start()

    @staticmethod
    def _read_exact(sock, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError
            buf += chunk
        return bytes(buf)

    def _stalls(self, msg: bytes) -> bool:
        if self.stall_marker is None or self.stall_marker not in msg:
            return False
        self.seen_marker += 1
        return self.seen_marker > self.pass_first

    def _is_target(self, msg: bytes) -> bool:
        if self.fail_key is None:
            return False
        # OP_MSG: header (16), flags (4), section kind 0 (1), document length (4), first element's type (1)
        opcode = struct.unpack_from("<i", msg, 12)[0]
        return opcode == self.OP_MSG and len(msg) > 26 and msg[20] == 0 and msg[26:].startswith(self.fail_key)

    def _error_reply(self, msg: bytes) -> bytes:
        request_id = struct.unpack_from("<i", msg, 4)[0]
        doc = bson.encode({"ok": 0.0, "errmsg": "injected store failure", "code": 2, "codeName": "BadValue"})
        body = struct.pack("<I", 0) + b"\0" + doc
        return struct.pack("<iiii", 16 + len(body), 1, request_id, self.OP_MSG) + body

    def _upstream(self, client, server):
        try:
            while True:
                head = self._read_exact(client, 4)
                msg = head + self._read_exact(client, struct.unpack("<i", head)[0] - 4)
                if self._is_target(msg):
                    self.failed += 1
                    client.sendall(self._error_reply(msg))
                elif self._stalls(msg):
                    self.stalled += 1
                else:
                    server.sendall(msg)
        except (OSError, ConnectionError):
            for s in (client, server):
                try:
                    s.close()
                except OSError:
                    pass

    @staticmethod
    def _downstream(server, client):
        try:
            while chunk := server.recv(65536):
                client.sendall(chunk)
        except OSError:
            pass
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass



def close_game_servers(backend: Backend, servers: list[GameServer]):
    """Closes game servers registered under distinct names and waits until the hub has removed
    them (needs debug), so the next test finds the names free."""
    since = backend.mark()
    for gs in servers:
        gs.close()
    for gs in servers:
        backend.wait_for_log(since=since, msg=f"connection unregistered {gs.name} {gs.name}")


def game_servers(backend, wait_unregistered: bool = True):
    """Yields a function that connects (and syncs) game servers to `backend`; closes them all
    afterwards and, with `wait_unregistered` (the backend logs at debug), waits until the hub has
    removed them, so the next test finds the names free."""
    made = []

    def connect(name):
        gs = GameServer(backend, name)
        gs.sync()
        made.append(gs)
        return gs

    yield connect
    if wait_unregistered:
        close_game_servers(backend, made)
    else:
        for gs in made:
            gs.close()
