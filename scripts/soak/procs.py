"""The soak's processes: FerretDB, the engine, the link proxies and the nodes. Each is started
here and stopped by its PID; each PID is also written to a file, which soak.sh reads to stop
what is left when this program itself could not (it was killed)."""

import os
import secrets
import signal
import subprocess
import sys
import threading
from pathlib import Path

from soakpaths import REPO

from cluster import NatsServer, RelayNodes, wait_readiness, watch_logs_for  # noqa: E402  (tests/blackbox, on the path)
import engine_secrets  # noqa: E402  (scripts/, on the path)
from engine_secrets import EngineSecrets  # noqa: E402
from harness import Backend, free_port  # noqa: E402

DB, USER = "relay", "relayuser"
# The name the nodes check the engine's certificate for. They dial their link proxies, as a
# deployment dials a load balancer or an address the certificate does not name: the name
# comes from cluster.tls_server_name, not from the URL.
ENGINE_NAME = "localhost"


def make_secrets(directory: Path) -> EngineSecrets:
    """A throwaway CA, the engine's and the nodes' certificates and the relay's password, made
    for this run in `directory` and watched for in the nodes' logs."""
    return watch_logs_for(engine_secrets.make(directory))


class PidFile:
    """"PID NAME" lines, NAME a word of the process's command line, for soak.sh's last resort."""

    def __init__(self, path: Path):
        self.path = path
        path.write_text("")
        self._lock = threading.Lock()

    def add(self, pid: int, name: str):
        with self._lock, open(self.path, "a", encoding="utf-8") as f:
            f.write(f"{pid} {name}\n")


class FerretDB:
    """The store, started as the black-box suite starts it (scripts/ferretdb.sh)."""

    def __init__(self, workdir: Path, pids: PidFile):
        self.workdir = workdir
        self.settings = {"host": "127.0.0.1", "port": free_port(), "db": DB, "user": USER,
                         "password": "pw" + secrets.token_hex(8)}
        self.pids = pids
        self.started = False

    def start(self):
        env = {**os.environ, "FERRETDB_SETUP_PASSWORD": self.settings["password"]}
        subprocess.run([REPO / "scripts/ferretdb.sh", "start", self.workdir, str(self.settings["port"]), DB, USER],
                       check=True, timeout=300, env=env)
        self.started = True
        self.pids.add(int((self.workdir / "ferretdb.pid").read_text()), "ferretdb")
        return self

    def stop(self):
        if self.started:
            subprocess.run([REPO / "scripts/ferretdb.sh", "stop", self.workdir], check=False, timeout=60)
            self.started = False

    def players(self):
        import pymongo
        s = self.settings
        client = pymongo.MongoClient(host=s["host"], port=s["port"], username=s["user"], password=s["password"],
                                     authSource=s["db"], serverSelectionTimeoutMS=10000)
        return client, client[s["db"]]["players"]


class Engine(NatsServer):
    """The engine of the black-box suite (the local runs' config, JetStream with a store): with
    `tls`, TLS verifying the nodes' certificates and the relay's account, as deployed; without,
    plain and open. A restart reads the same config. Its PID is written down at every start."""

    def __init__(self, workdir: Path, pids: PidFile, tls: EngineSecrets | None):
        super().__init__(workdir, secure=tls is not None, secrets=tls)
        self.pids = pids

    def start(self, timeout: float = 10):
        super().start(timeout)
        self.pids.add(self.pid, "nats-server")
        return self


class LinkProxies:
    """linkproxy.py: one listener per node slot in front of the engine."""

    def __init__(self, engine_port: int, tls: bool, pids: PidFile):
        self.scheme = "tls" if tls else "nats"  # TLS passes through the proxy end to end
        self.proc = subprocess.Popen([sys.executable, str(Path(__file__).with_name("linkproxy.py")), str(engine_port)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     start_new_session=True)
        pids.add(self.proc.pid, "linkproxy.py")
        self.ports: dict[int, int] = {}
        self.cuts: dict[int, tuple[float, float]] = {}
        self._changed = threading.Condition()
        threading.Thread(target=self._read, name="linkproxy-answers", daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            with self._changed:
                if words[:1] == ["listening"]:
                    self.ports[int(words[1])] = int(words[2])
                elif words[:1] == ["cut"]:
                    self.cuts[int(words[1])] = (float(words[2]), float(words[3]))
                else:
                    print(f"soak: link proxy: {line.strip()}", file=sys.stderr)
                self._changed.notify_all()

    def _ask(self, line: str):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def _wait(self, pred, timeout: float):
        with self._changed:
            if not self._changed.wait_for(pred, timeout):
                raise RuntimeError("the link proxy did not answer")

    def url(self, slot: int) -> str:
        """The engine's URL as the node of `slot` reaches it."""
        if slot not in self.ports:
            self._ask(f"listen {slot}")
            self._wait(lambda: slot in self.ports, 5)
        return f"{self.scheme}://127.0.0.1:{self.ports[slot]}"

    def cut(self, slot: int, seconds: float) -> tuple[float, float]:
        """Cuts the slot's link for `seconds`; returns when it began and ended."""
        self.cuts.pop(slot, None)
        self._ask(f"cut {slot} {seconds}")
        self._wait(lambda: slot in self.cuts, seconds + 5)
        return self.cuts[slot]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()  # its end of input ends it
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)


class Nodes:
    """The backends, made through the black-box suite's RelayNodes (names n1, n2, ... in the
    order made), each with its own link proxy's URL and the soak's cluster timings. Slots are
    the places the soak gives them: a node killed in slot 3 is replaced by a new node there."""

    def __init__(self, workdir: Path, ferret: FerretDB, engine: Engine, proxies: LinkProxies, timings: dict,
                 pids: PidFile):
        self.workdir = workdir
        self.ferret = ferret
        self.proxies = proxies
        self.timings = timings
        self.pids = pids
        self.engine = engine
        self.made = RelayNodes(self, engine)
        self.by_slot: dict[int, Backend] = {}
        self.all: list[Backend] = []

    # RelayNodes' factory
    def start(self, *, debug: bool, wait: bool, config) -> Backend:
        d = self.workdir / f"node{len(self.all) + 1}"
        d.mkdir()
        b = Backend(d, self.ferret.settings)
        b.write_files(config(b), Backend.default_settings())
        b.start(wait=wait)
        self.all.append(b)
        self.pids.add(b.pid, "backend")
        return b

    def start_in(self, slot: int) -> Backend:
        """A new node in `slot`, ready (its /readyz 200) when this returns."""
        [b] = self.made(1, debug=False, **self.link_settings(slot), **self.timings)
        b.slot = slot
        wait_readiness(b, 200, 15)
        self.by_slot[slot] = b
        return b

    def link_settings(self, slot: int) -> dict:
        """The engine's URL through the slot's proxy and, over TLS, the name its certificate
        carries (the engine's other keys, its CA, the nodes' certificate and the relay's user,
        come from the engine)."""
        settings = {"nats_urls": self.proxies.url(slot)}
        if self.engine.tls is not None:
            settings["tls_server_name"] = ENGINE_NAME
        return settings

    def kill(self, b: Backend):
        """kill -9, and reaped, so that the stop at the end leaves it be."""
        os.kill(b.pid, signal.SIGKILL)

    def reap(self, b: Backend):
        b.proc.wait(10)
        b.stdout_file.close()
        b.stderr_file.close()
        b.proc = None

    def stop_all(self) -> list[str]:
        """Stops every node still running (SIGTERM, then SIGKILL); returns what went wrong."""
        problems = []
        for b in self.all:
            if b.proc is None:
                continue
            try:
                os.kill(b.pid, signal.SIGCONT)  # a frozen node would not hear the SIGTERM
            except ProcessLookupError:
                pass
            try:
                b.stop()
            except AssertionError as e:
                problems.append(f"{b.node_name}: {e}")
        return problems


def proc_figures(pid: int) -> tuple[int, int]:
    """A process's resident memory (KiB) and open descriptors, from /proc."""
    rss = 0
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def stop_quietly(what: str, stop):
    try:
        stop()
    except Exception as e:  # a stop that failed must not keep the others from running
        print(f"soak: stopping {what}: {e}", file=sys.stderr)

