"""Black-box tests that start the real backend binary against a real FerretDB.

Run them with `RELAY_BACKEND_BIN=/work/main/build-bb/backend/main/backend
/root/.cache/relay-backend/venv/bin/pytest tests/blackbox` (the binary defaults to
<repo>/build/backend/main/backend; the virtualenv comes from `scripts/setup.sh`). One FerretDB
is started per session through scripts/ferretdb.sh on a free port; each test or module starts
its own backend in a temporary working directory, on free ports of 127.0.0.1, and stops it
afterwards. Set RELAY_TSAN=1 for a ThreadSanitizer build: waits are stretched and every
backend's stderr is checked for race reports. Every backend's stderr is also scanned for the
web codes, session tokens and access keys the tests used. `-m "not slow"` leaves out the few
tests that wait for the backend's own timers (10 s, 30 s). Tests of several nodes take the
`nats` fixture (a real /usr/sbin/nats-server of their own, with TLS, the relay's account and its
permissions as local runs have them) and `relay_nodes(n)`.
"""

import secrets
import subprocess

import pymongo
import pytest

from cluster import NatsServer, RelayNodes
from harness import ORIGINS_TEXT, REPO, Backend, game_servers

DB, USER = "relay", "relayuser"


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: waits for one of the backend's own timers (over 10 s)")


@pytest.fixture(scope="session")
def ferret(tmp_path_factory):
    """One FerretDB for the whole session; yields its connection settings."""
    from harness import free_port
    workdir = tmp_path_factory.mktemp("ferretdb")
    settings = {"host": "127.0.0.1", "port": free_port(), "db": DB, "user": USER,
                "password": "pw" + secrets.token_hex(8)}
    script = REPO / "scripts/ferretdb.sh"
    subprocess.run([script, "start", workdir, str(settings["port"]), DB, USER, settings["password"]],
                   check=True, timeout=300)
    try:
        yield settings
    finally:
        subprocess.run([script, "stop", workdir], check=False, timeout=60)


@pytest.fixture(scope="session")
def mongo_client(ferret):
    client = pymongo.MongoClient(host=ferret["host"], port=ferret["port"], username=USER,
                                 password=ferret["password"], authSource=DB, serverSelectionTimeoutMS=10000)
    client.admin.command("ping")
    yield client
    client.close()


@pytest.fixture
def players(mongo_client):
    """relay.players, empty at the start of the test and emptied after it."""
    coll = mongo_client[DB]["players"]
    coll.delete_many({})
    yield coll
    coll.delete_many({})


class BackendFactory:
    """Makes backends in fresh working directories and stops them all at the end."""

    def __init__(self, tmp_path_factory, ferret):
        self._tmp = tmp_path_factory
        self._ferret = ferret
        self._started: list[Backend] = []

    def create(self, mongo: bool = True, binary=None) -> Backend:
        """A backend with its ports and access key chosen, nothing written or started yet."""
        b = Backend(self._tmp.mktemp("backend"), self._ferret if mongo else None, binary)
        self._started.append(b)
        return b

    def start(self, *, debug: bool = True, allowed_origins: str = ORIGINS_TEXT, config=None,
              settings: str | None = "default", mongo: bool = True, wait: bool = True, binary=None,
              stderr_unread: bool = False) -> Backend:
        """Writes config.yaml (default, a text, or a function of the backend) and the settings file,
        starts the binary, and waits for both banners when `wait`; `stderr_unread` as for
        Backend.start."""
        b = self.create(mongo, binary)
        if config is None:
            text = b.default_config(debug=debug, allowed_origins=allowed_origins)
        elif callable(config):
            text = config(b)
        else:
            text = config
        b.write_files(text, Backend.default_settings() if settings == "default" else settings)
        return b.start(wait=wait, stderr_unread=stderr_unread)

    def close(self):
        errors = []
        for b in self._started:
            try:
                b.stop()
            except AssertionError as e:
                errors.append(str(e))
        assert not errors, "\n".join(errors)


@pytest.fixture
def backend_factory(tmp_path_factory, ferret):
    f = BackendFactory(tmp_path_factory, ferret)
    yield f
    f.close()


@pytest.fixture(scope="module")
def module_backend_factory(tmp_path_factory, ferret):
    f = BackendFactory(tmp_path_factory, ferret)
    yield f
    f.close()


@pytest.fixture
def game(web):
    """Game servers on the module's backend (its `web` fixture) for one test."""
    yield from game_servers(web)


@pytest.fixture
def pages():
    """Pages a test opens; closed after it."""
    made = []
    yield made
    for p in made:
        p.close()


@pytest.fixture
def nats(tmp_path_factory):
    """A nats-server of the test's own (free ports, JetStream, its store in a temporary
    directory), healthy when the test starts and stopped by PID after it."""
    server = NatsServer(tmp_path_factory.mktemp("nats")).start()
    try:
        yield server
    finally:
        server.stop()
    server.check_permissions()


@pytest.fixture(scope="module")
def module_nats(tmp_path_factory):
    """A nats-server shared by one module's tests, for nodes that live as long as the module."""
    server = NatsServer(tmp_path_factory.mktemp("nats")).start()
    try:
        yield server
    finally:
        server.stop()
    server.check_permissions()


@pytest.fixture
def relay_nodes(nats, backend_factory):
    """relay_nodes(n, **cluster_overrides): n backends joined through the test's `nats`, with
    the session's FerretDB; stopped after the test, before the engine."""
    return RelayNodes(backend_factory, nats)
