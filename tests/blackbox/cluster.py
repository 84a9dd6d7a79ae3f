"""Several backends joined through a real nats-server: the engine process and the nodes' settings."""

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

from harness import REPO, T, Backend, free_port, http_request

NATS_SERVER = Path(os.environ.get("RELAY_NATS_SERVER", "/usr/sbin/nats-server"))

# The engine's configuration is the one local runs use (scripts/local_run.py), so that tests run
# against the limits the deployment ships.
sys.path.insert(0, str(REPO / "scripts"))
from local_run import engine_config  # noqa: E402

# Short timings, so that a fence or a peer's death shows within seconds; they keep
# dead_after > fence_after + 3 * link_ping + heartbeat (1 + 1.5 + 0.25 < 4).
TEST_TIMINGS = {"link_ping": 0.5, "heartbeat": 0.25, "fence_after": 1, "dead_after": 4, "probe_timeout": 1}


class NatsServer:
    """One nats-server on free ports of 127.0.0.1 with JetStream on and its store in `workdir`.
    stop() and start() again keep the ports (a restart of the same server), pause() and resume()
    freeze and thaw it (SIGSTOP, SIGCONT)."""

    def __init__(self, workdir: Path):
        assert NATS_SERVER.exists(), f"no nats-server at {NATS_SERVER}: scripts/setup.sh installs it"
        self.workdir = workdir
        self.port, self.http_port = free_port(), free_port()
        self.conf = workdir / "nats-server.conf"
        self.conf.write_text(engine_config(self.port, self.http_port), encoding="utf-8")
        self.store = workdir / "store"
        self.log_path = workdir / "nats-server.log"
        self.proc: subprocess.Popen | None = None
        self.paused = False

    @property
    def url(self) -> str:
        return f"nats://127.0.0.1:{self.port}"

    @property
    def pid(self) -> int:
        return self.proc.pid

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def start(self, timeout: float = 10) -> "NatsServer":
        """Starts it and waits until its monitoring /healthz answers 200, at most `timeout` s."""
        assert not self.alive(), "nats-server is already running"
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
                raise AssertionError(f"nats-server exited with {self.proc.returncode}:\n{self.log()[-3000:]}")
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


class RelayNodes:
    """Starts backends as nodes of one cluster through a BackendFactory (which stops them): each
    with an admin listener, the same store, the engine's URL, node name n1, n2, ... in the order
    made, and the test timings, which `overrides` (cluster keys) replace or extend."""

    def __init__(self, factory, nats: NatsServer):
        self.factory = factory
        self.nats = nats
        self.made = 0

    def settings(self, name: str, overrides: dict) -> dict:
        return {"nats_urls": self.nats.url, "node_name": name, **TEST_TIMINGS, **overrides}

    def __call__(self, n: int, debug: bool = False, wait: bool = True, **overrides) -> list[Backend]:
        nodes = []
        for _ in range(n):
            self.made += 1
            name = f"n{self.made}"
            settings = self.settings(name, overrides)
            b = self.factory.start(debug=debug, wait=wait,
                                   config=lambda b: b.default_config(debug=debug, admin=True, cluster=settings))
            b.node_name = name
            nodes.append(b)
        return nodes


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
