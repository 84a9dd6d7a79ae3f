"""scripts/run.sh cluster N and what it is made of: the nodes' configs made from config.yaml, the
local engine's config, their port check, and a whole run, in throwaway copies of the scripts."""

import json
import os
import re
import socket
import stat
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest
import yaml

from conftest import REPO
from test_run_sh import START_TIMEOUT, checkout, run_lines, wait_until  # noqa: F401 (the fixture)

NATS_SERVER = Path(os.environ.get("RELAY_NATS_SERVER", "/usr/sbin/nats-server"))
LISTENERS = ("web", "minecraft", "admin")
# config.yaml's own cluster settings, which every node keeps; its URL and name are each node's own.
CLUSTER_LINES = ("cluster:\n  nats_urls: nats://elsewhere.test:4222\n  node_name: mine\n"
                 "  credentials_file: elsewhere.creds\n  fence_after: 2\n  dead_after: 9\n  roster: false")


def prepare(checkout, nodes: int) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "scripts/local_run.py", "prepare-cluster", str(nodes)],
                          cwd=checkout.root, timeout=60, capture_output=True, text=True)


def node_config(checkout, index: int) -> dict:
    return yaml.safe_load((checkout.root / f".local/nodes/{index}/config.yaml").read_text())


def cluster_env(checkout) -> dict:
    text = (checkout.root / ".local/cluster.env").read_text()
    return {name: int(port) for name, port in re.findall(r"^(NATS_\w+)=(\d+)$", text, re.M)}


def port(address: str) -> int:
    return int(address.rpartition(":")[2])


def layout(checkout, nodes: int) -> dict:
    """Every port of the cluster by where it is set."""
    ports = {f"engine {name}": p for name, p in cluster_env(checkout).items()}
    for i in range(1, nodes + 1):
        servers = node_config(checkout, i)["servers"]
        ports.update({f"node{i} {name}": port(servers[name]["host"]) for name in LISTENERS})
    return ports


def test_nodes_get_their_own_listeners_and_names_and_keep_everything_else(checkout):
    # A password of digits only, quoted, must stay that text; an unquoted false a boolean.
    checkout.write_config(password='  password: "0123"', allowed_origins="    allowed_origins: http://localhost:8000\n"
                          + CLUSTER_LINES)
    (checkout.root / ".local/ferretdb").mkdir(parents=True)
    (checkout.root / ".local/ferretdb/credentials").write_text(
        f"DB_PORT={checkout.db_port}\nDB_NAME=relay\nDB_USER=relay\nDB_PASSWORD=0123\n")
    done = prepare(checkout, 3)
    assert done.returncode == 0, done.stderr
    root = yaml.safe_load((checkout.root / "config.yaml").read_text())
    engine = cluster_env(checkout)
    conf = (checkout.root / ".local/nats/nats-server.conf").read_text()
    assert f"listen: 127.0.0.1:{engine['NATS_PORT']}\n" in conf and f"http: 127.0.0.1:{engine['NATS_HTTP_PORT']}\n" in conf

    tls = checkout.root / ".local/nats/tls"
    for i in (1, 2, 3):
        node = node_config(checkout, i)
        # config.yaml's own credentials for its engine give way to those of the local one.
        assert node["cluster"] == {"nats_urls": f"tls://127.0.0.1:{engine['NATS_PORT']}", "node_name": f"node{i}",
                                   "fence_after": 2, "dead_after": 9, "roster": False,
                                   "tls_ca_file": str(tls / "ca.pem"), "tls_cert_file": str(tls / "node.pem"),
                                   "tls_key_file": str(tls / "node.key"), "user": "relay",
                                   "password_file": str(tls / "relay.password")}, i
        assert node["mongodb"] == root["mongodb"] and node["mongodb"]["password"] == "0123"
        assert node["debug"] is False
        assert node["servers"]["minecraft"]["access_key"] == checkout.access_key
        assert node["servers"]["web"]["allowed_origins"] == "http://localhost:8000"
        settings = Path(node["orv_settings_config_path"])
        assert settings.is_absolute() and settings.exists(), settings
        mode = stat.S_IMODE((checkout.root / f".local/nodes/{i}/config.yaml").stat().st_mode)
        assert mode == 0o600, oct(mode)  # it holds the store's password and the access key
    # The engine's and the nodes' secrets are their owner's alone; the engine holds the hash of
    # the relay's password, not the password.
    for name in ("ca.key", "engine.key", "node.key", "relay.password", "tenant.password"):
        assert stat.S_IMODE((tls / name).stat().st_mode) == 0o600, name
    assert stat.S_IMODE((checkout.root / ".local/nats/nats-server.conf").stat().st_mode) == 0o600
    assert (tls / "relay.password").read_text().strip() not in conf
    assert "verify: true" in conf and "RELAY: {" in conf and "TENANT: {" in conf
    # The first node serves config.yaml's own listeners: what reads config.yaml reaches it.
    first = node_config(checkout, 1)["servers"]
    assert (first["web"]["host"], first["minecraft"]["host"]) == (f"127.0.0.1:{checkout.web}", f"127.0.0.1:{checkout.mc}")

    ports = layout(checkout, 3)
    every = list(ports.values()) + [checkout.db_port]
    assert len(set(every)) == len(every), ports
    # A second start keeps every port, so that the printed addresses stay good, and the CA, the
    # certificates and the passwords.
    kept = {p.name: p.read_bytes() for p in tls.iterdir()}
    assert prepare(checkout, 3).returncode == 0
    assert layout(checkout, 3) == ports
    assert {p.name: p.read_bytes() for p in tls.iterdir()} == kept
    # One that is gone has the set made again.
    (tls / "node.pem").unlink()
    assert prepare(checkout, 3).returncode == 0
    assert (tls / "node.pem").exists() and (tls / "ca.pem").read_bytes() != kept["ca.pem"]


@pytest.mark.parametrize("which,named", [
    ("engine NATS_PORT", "(the engine's client port, NATS_PORT in .local/cluster.env)"),
    ("engine NATS_HTTP_PORT", "(the engine's monitoring port, NATS_HTTP_PORT in .local/cluster.env)"),
    ("node2 web", "(servers.web.host in .local/nodes/2/config.yaml)"),
    ("node3 admin", "(servers.admin.host in .local/nodes/3/config.yaml)"),
])
def test_a_taken_port_of_the_cluster_is_refused_naming_where_it_is_set(checkout, which, named):
    checkout.write_config()
    assert prepare(checkout, 3).returncode == 0
    taken = layout(checkout, 3)[which]
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", taken))
        holder.listen()
        refused = prepare(checkout, 3)
    assert refused.returncode == 1
    lines = refused.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"run.sh: port {taken} is already in use {named}"), refused.stderr


def limits(conf: str) -> dict:
    return dict(re.findall(r"^(max_payload|write_deadline|ping_interval|ping_max): *(\S+)$", conf, re.M))


def relay_permissions(conf: str) -> tuple[list[str], list[str]]:
    """The quoted subjects of the relay's user's publish and subscribe lists, comments left out."""
    text = "\n".join(ln.split("#", 1)[0] for ln in conf.splitlines())
    relay = text[text.index("RELAY: {"):]
    lists = [re.findall(r'"([^"]+)"', re.search(rf"{name}: \[([^\]]*)\]", relay).group(1))
             for name in ("publish", "subscribe")]
    return lists[0], lists[1]


def test_the_local_engine_config_and_the_shipped_one_are_valid_with_the_same_limits_and_permissions(tmp_path):
    sys.path.insert(0, str(REPO / "scripts"))
    import engine_secrets
    from local_run import engine_config
    tls = engine_secrets.make(tmp_path / "tls")
    local = tmp_path / "local.conf"
    local.write_text(engine_config(4222, 8222, tls))
    # The shipped file's certificate paths, pointed at files that exist, so that the check loads them.
    shipped_text = (REPO / "deploy/nats-server.conf").read_text()
    shipped = tmp_path / "shipped.conf"
    shipped.write_text(shipped_text.replace("/etc/nats-server/tls/nats-1.pem", str(tls.engine.cert))
                       .replace("/etc/nats-server/tls/nats-1.key", str(tls.engine.key))
                       .replace("/etc/nats-server/tls/ca.pem", str(tls.ca.cert)))
    for conf in (local, shipped):
        checked = subprocess.run([NATS_SERVER, "-t", "-c", conf], capture_output=True, text=True, timeout=30)
        assert checked.returncode == 0, (conf, checked.stdout, checked.stderr)
    assert set(limits(shipped_text)) == {"max_payload", "write_deadline", "ping_interval", "ping_max"}
    assert limits(local.read_text()) == limits(shipped_text)
    # What the black-box suite shows the relay needs, and no more, is what the shipped file grants.
    assert sorted(relay_permissions(shipped_text)[0]) == sorted(relay_permissions(local.read_text())[0])
    assert relay_permissions(shipped_text)[1] == relay_permissions(local.read_text())[1] == ["relay.>"]


@pytest.mark.parametrize("args", [("cluster", "0"), ("cluster", "two"), ("cluster", "2", "3")])
def test_a_bad_node_count_shows_the_usage(checkout, args):
    run = checkout.run(*args)
    assert run.finish() == 2
    assert "scripts/run.sh cluster [N]" in run.output()
    assert not (checkout.root / ".local").exists()


def http_get(port: int, path: str) -> tuple[int, bytes]:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_a_cluster_run_joins_its_nodes_through_the_engine_and_stops_them_all_with_ctrl_c(checkout):
    checkout.write_config()
    run = checkout.run("cluster", "2")
    run.wait_for(r"^run\.sh: node2 is ready$", START_TIMEOUT)
    out = run.output()
    assert "run.sh: node1 is ready" in out
    assert checkout.access_key not in out and checkout.password not in out
    engine = cluster_env(checkout)
    assert re.search(rf"^  engine:  tls://127\.0\.0\.1:{engine['NATS_PORT']} ", out, re.M), out
    ports = layout(checkout, 2)
    for i in (1, 2):
        assert re.search(rf"^  node{i}:  web http://localhost:{ports[f'node{i} web']} "
                         rf" minecraft ws://localhost:{ports[f'node{i} minecraft']}/ws "
                         rf" admin http://localhost:{ports[f'node{i} admin']}/readyz$", out, re.M), out
        assert http_get(ports[f"node{i} admin"], "/readyz")[0] == 200
    # Both nodes hold a connection to the engine, named after them, over TLS as the relay's user.
    connz = json.loads(http_get(engine["NATS_HTTP_PORT"], "/connz?auth=1")[1])
    names = sorted(c.get("name", "") for c in connz["connections"])
    assert [n[:5] for n in names] == ["node1", "node2"], names
    for c in connz["connections"]:
        assert c.get("tls_version", "").startswith("1.") and c.get("authorized_user") == "relay", c
    assert (checkout.root / ".local/nats/tls/relay.password").read_text().strip() not in out
    # Each node's lines are on the terminal behind its name, and in its own log.
    assert re.search(rf"^node2 \| web server listening on http://127\.0\.0\.1:{ports['node2 web']}$", out, re.M), out
    assert "web server listening" in (checkout.root / ".local/nodes/2/backend.log").read_text()

    pids = run.session_pids()
    assert len(pids) > 4, pids  # run.sh, FerretDB, nats-server, two backends and their log filters
    run.interrupt()
    assert run.finish(60) == 0, run.output()
    for i in (1, 2):
        assert re.search(rf"^node{i} \| .*stopping on SIGTERM", run.output(), re.M), run.output()
    left = [p for p in pids if Path(f"/proc/{p}").exists() and Path(f"/proc/{p}/cmdline").read_bytes()]
    assert left == [], left
