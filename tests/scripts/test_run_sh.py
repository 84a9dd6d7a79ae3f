"""scripts/run.sh in a throwaway copy of the checkout's scripts, so that the developer's own
config.yaml and .local/ are never touched. Each run gets its own session, so that it and every
process it starts (FerretDB, the backend) can be signalled together, and all are stopped after
each test. Every config.yaml here is written by the test, on free ports of 127.0.0.1."""

import os
import re
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

from conftest import REPO

BACKEND_BIN = Path(os.environ.get("RELAY_BACKEND_BIN", REPO / "build/backend/main/backend")).resolve()
START_TIMEOUT = 90  # s; the set-up check and FerretDB's first start come before the banners


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while not (found := predicate()):
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.1)
    return found


class Checkout:
    """A directory with a copy of scripts/ and what scripts/setup.sh compares against."""

    def __init__(self, root: Path):
        self.root = root
        shutil.copytree(REPO / "scripts", root / "scripts")
        (root / "tests").mkdir()
        shutil.copy(REPO / "tests/requirements.txt", root / "tests/requirements.txt")
        self.runs: list[Run] = []
        self.web, self.mc, self.db_port = free_port(), free_port(), free_port()
        self.password = "pw" + secrets.token_hex(10)
        self.access_key = "ak" + secrets.token_hex(10)

    def config_text(self, **replace) -> str:
        """config.yaml for this checkout's ports; `replace` swaps whole lines by their key."""
        lines = {
            "debug": "debug: false",
            "orv_settings_config_path": "orv_settings_config_path: orv_settings.yaml",
            "mongodb": "mongodb:",
            "hostname": "  hostname: 127.0.0.1",
            "port": f'  port: "{self.db_port}"',
            "database": "  database: relay",
            "username": "  username: relay",
            "password": f"  password: {self.password}",
            "servers": "servers:",
            "minecraft": "  minecraft:",
            "mc_host": f"    host: 127.0.0.1:{self.mc}",
            "access_key": f"    access_key: {self.access_key}",
            "web": "  web:",
            "web_host": f"    host: 127.0.0.1:{self.web}",
            "allowed_origins": "    allowed_origins: http://localhost:8000",
        }
        lines.update(replace)
        return "".join(f"{line}\n" for line in lines.values() if line)

    def write_config(self, **replace):
        (self.root / "config.yaml").write_text(self.config_text(**replace), encoding="utf-8")

    def run(self, *args, stdin=subprocess.DEVNULL) -> "Run":
        run = Run(self, args, stdin)
        self.runs.append(run)
        return run

    def ferretdb_alive(self) -> bool:
        pid_file = self.root / ".local/ferretdb/ferretdb.pid"
        return pid_file.exists() and Path(f"/proc/{pid_file.read_text().strip()}").exists()

    def stop_all(self):
        for run in self.runs:
            run.stop()
        subprocess.run(["bash", "scripts/ferretdb.sh", "stop", str(self.root / ".local/ferretdb")],
                       cwd=self.root, check=False, timeout=30)


class Run:
    """One scripts/run.sh ARGS, its output (stdout and stderr together) in a file."""

    def __init__(self, checkout: Checkout, args, stdin):
        self.out_path = checkout.root / f"run-{len(checkout.runs)}.out"
        env = {**os.environ, "RELAY_BACKEND_BIN": str(BACKEND_BIN)}
        env.pop("FERRETDB_SETUP_PASSWORD", None)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(["bash", "scripts/run.sh", *args], cwd=checkout.root, env=env,
                                         stdin=stdin, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

    def output(self) -> str:
        return self.out_path.read_text(encoding="utf-8", errors="replace")

    def wait_for(self, pattern: str, timeout: float = 15) -> re.Match:
        def found():
            if (m := re.search(pattern, self.output(), re.M)) is None and self.proc.poll() is not None:
                raise AssertionError(f"run.sh ended ({self.proc.returncode}) before {pattern!r}")
            return m
        try:
            return wait_until(found, timeout, f"{pattern!r} from run.sh")
        except AssertionError as e:
            raise AssertionError(f"{e}; its output so far:\n{self.output()}") from None

    def finish(self, timeout: float = 60) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"run.sh still running after {timeout} s:\n{self.output()}") from None

    def session_pids(self) -> list[int]:
        pids = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if os.getsid(int(entry.name)) == self.proc.pid:
                        pids.append(int(entry.name))
                except OSError:
                    pass
        return pids

    def interrupt(self):
        """What Ctrl-C in its terminal does: SIGINT to every process of its foreground group."""
        os.killpg(self.proc.pid, signal.SIGINT)

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.interrupt()
                self.proc.wait(15)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        # Whatever it left behind in its session.
        for pid in self.session_pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(15)


@pytest.fixture
def checkout(tmp_path):
    assert BACKEND_BIN.exists(), f"no backend binary at {BACKEND_BIN} (set RELAY_BACKEND_BIN)"
    c = Checkout(tmp_path)
    try:
        yield c
    finally:
        c.stop_all()


def run_lines(run: Run) -> list[str]:
    return [ln for ln in run.output().splitlines() if ln.startswith("run.sh:")]


def login(url: str):
    """GET of a printed login URL, as a browser would send it."""
    with urllib.request.urlopen(url, timeout=10) as resp:
        return resp.status, resp.headers.get("Set-Cookie") or ""


def test_generated_config_allows_the_console_and_keeps_its_secrets_private(checkout):
    subprocess.run([sys.executable, "scripts/local_run.py", "prepare"], cwd=checkout.root, timeout=30,
                   capture_output=True)
    config = (checkout.root / "config.yaml").read_text()
    creds = (checkout.root / ".local/ferretdb/credentials").read_text()
    assert "    allowed_origins: http://localhost:8000\n" in config
    password = re.search(r"^DB_PASSWORD=(\S+)$", creds, re.M).group(1)
    port = re.search(r"^DB_PORT=(\d+)$", creds, re.M).group(1)
    assert f"  password: {password}\n" in config and f'  port: "{port}"\n' in config
    for name in ("config.yaml", ".local/ferretdb/credentials"):
        assert stat.S_IMODE((checkout.root / name).stat().st_mode) == 0o600, name
    assert (checkout.root / "orv_settings.yaml").exists()


def test_a_run_serves_the_demo_player_and_stops_with_ctrl_c(checkout):
    # config.yaml kept while .local/ is gone: the store is made anew with config.yaml's settings.
    checkout.write_config()
    run = checkout.run()
    run.wait_for(r"^minecraft server listening", START_TIMEOUT)
    out = run.output()
    assert checkout.access_key not in out and checkout.password not in out
    login_url = re.search(r"voice login, one use: +(\S+)", out).group(1)
    assert login_url.startswith(f"http://localhost:{checkout.web}/v1/voice/")
    console = re.search(r"or in the console: +(\S+)", out).group(1)
    assert console.startswith(f"http://localhost:8000/console.html?backend=http://localhost:{checkout.web}&code=")
    status, cookie = login(login_url)
    assert status == 200 and cookie.startswith("token="), cookie

    # No process of the run shows the store's password on its command line.
    pids = run.session_pids()
    for pid in pids:
        assert checkout.password not in Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace"), pid
    backend = [p for p in pids if os.path.realpath(f"/proc/{p}/exe") == str(BACKEND_BIN)]
    assert len(backend) == 1, pids
    assert b"MONGOC_DISABLE_SHM=1" in Path(f"/proc/{backend[0]}/environ").read_bytes().split(b"\0")

    second = checkout.run()
    assert second.finish() == 1
    assert run_lines(second) == ["run.sh: scripts/run.sh is already running in this checkout (Ctrl-C there stops it)"]

    code = checkout.run("voice-code")
    assert code.finish() == 0, code.output()
    fresh_url = re.search(r"voice login, one use: +(\S+)", code.output()).group(1)
    assert fresh_url != login_url
    assert login(fresh_url)[0] == 200

    game = checkout.run("game-server", stdin=subprocess.PIPE)
    game.wait_for(r"^connected to ws://127\.0\.0\.1:\d+/ws\?s=proxy-1&ak=\.\.\.&c=demo as proxy-1")
    game.proc.stdin.write(b"request 7 backend demo 10\nnotice 8 mobile demo 500 hi\n")
    game.proc.stdin.flush()
    game.wait_for(r'^<- status=16\(reply\) cmdID=7 dest=0 uuid="demo0+1" cmdNumber=10 args="0"$')
    game.wait_for(r'^<- status=14\(unreachable\) cmdID=8 dest=3\(mobile\) uuid="demo0+1" cmdNumber=500 args="hi"$')
    game.proc.stdin.close()
    assert game.finish() == 0, game.output()
    assert checkout.access_key not in game.output()

    # Ctrl-C stops the backend gracefully, and its status (0) is run.sh's.
    run.interrupt()
    assert run.finish(30) == 0, run.output()
    assert "stopping on SIGINT" in run.output()
    wait_until(lambda: not checkout.ferretdb_alive(), 15, "FerretDB to stop")


@pytest.mark.parametrize("key", ["servers.web.host", "servers.minecraft.host", "servers.admin.host", "mongodb.port"])
def test_a_taken_port_is_refused_naming_it_and_its_key(checkout, key):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        lines = {
            "servers.web.host": {"web_host": f"    host: 127.0.0.1:{taken}"},
            "servers.minecraft.host": {"mc_host": f"    host: 127.0.0.1:{taken}"},
            "servers.admin.host": {"allowed_origins": "    allowed_origins: http://localhost:8000\n"
                                                      f"  admin:\n    host: 127.0.0.1:{taken}"},
            "mongodb.port": {"port": f'  port: "{taken}"'},
        }[key]
        checkout.write_config(**lines)
        run = checkout.run()
        assert run.finish() != 0
    refusals = [ln for ln in run_lines(run) if "already in use" in ln]
    assert len(refusals) == 1, run.output()
    assert f"port {taken} " in refusals[0] and f"({key} in config.yaml)" in refusals[0]
    assert not (checkout.root / ".local/ferretdb/ferretdb.pid").exists(), "FerretDB was started"
    assert "starting the backend" not in run.output()


@pytest.mark.parametrize("config_line", [
    pytest.param("debug: [true", id="not-yaml"),
    pytest.param("debug: maybe", id="not-a-boolean"),
])
def test_a_failed_start_returns_the_backends_status_and_line(checkout, config_line):
    checkout.write_config(debug=config_line)
    run = checkout.run()
    assert run.finish(START_TIMEOUT) == 1, run.output()
    assert re.search(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d failed to unmarshal config yaml", run.output(), re.M), \
        run.output()
    wait_until(lambda: not checkout.ferretdb_alive(), 15, "FerretDB to stop")


@pytest.mark.parametrize("setup,args,explains", [
    pytest.param("password", (), "config.yaml's mongodb.password differs from the local store's "
                 "(.local/ferretdb/credentials)", id="password-differs"),
    pytest.param("remote", (), "config.yaml's mongodb.hostname is 'db.example.test'", id="remote-store"),
    pytest.param("empty", (), "config.yaml leaves mongodb.username empty", id="empty-user"),
    pytest.param("", ("voice-code",), "does not answer: is scripts/run.sh running?", id="voice-code-alone"),
])
def test_disagreeing_state_is_explained_in_one_line(checkout, setup, args, explains):
    checkout.write_config()
    if setup == "password":
        creds = checkout.root / ".local/ferretdb/credentials"
        creds.parent.mkdir(parents=True)
        creds.write_text(f"DB_PORT={checkout.db_port}\nDB_NAME=relay\nDB_USER=relay\nDB_PASSWORD=other\n")
    elif setup == "remote":
        checkout.write_config(hostname="  hostname: db.example.test")
    elif setup == "empty":
        checkout.write_config(username="  username:")
    run = checkout.run(*args)
    assert run.finish() == 1
    assert "Traceback" not in run.output(), run.output()
    lines = run_lines(run)
    assert len(lines) == 1 and explains in lines[0], run.output()
