"""Gets a checkout ready for scripts/run.sh: the local store's credentials under .local/,
config.yaml and the settings file agree, and every port the run needs is free.

    local_run.py prepare            one backend, run with config.yaml
    local_run.py prepare-cluster N  N backends joined through one local NATS server: also writes
                                    .local/nats/nats-server.conf (TLS, the relay's account and
                                    another tenant's), its CA, certificates and passwords under
                                    .local/nats/tls/ (kept for later starts),
                                    .local/nodes/<i>/config.yaml (derived from config.yaml) and
                                    .local/cluster.env (the ports, for run.sh)

Run from the checkout's root. Exit status: 0 ready; 1 refused, with one line per problem
on standard error; 3 config.yaml does not parse (run.sh then starts the backend anyway,
which reports the error itself; a cluster cannot be derived from it, so prepare-cluster
refuses with 1 instead).
"""

import copy
import errno
import os
import re
import secrets
import shlex
import socket
import sys
from pathlib import Path
from urllib.parse import unquote

import yaml

import engine_secrets
import relay_config
from engine_secrets import RELAY_USER, TENANT_USER, EngineSecrets
from relay_config import ConfigError, address_url

CONFIG = Path("config.yaml")
CREDENTIALS = Path(".local/ferretdb/credentials")
SETTINGS = "orv_settings.yaml"
# The local store's settings as config.yaml names them, and as the credentials file keeps them.
STORE_KEYS = {"port": "DB_PORT", "database": "DB_NAME", "username": "DB_USER", "password": "DB_PASSWORD"}
LISTENER_KEYS = ("servers.web.host", "servers.minecraft.host", "servers.admin.host")
WEB_PORT, MINECRAFT_PORT = 8080, 8081
NODES = Path(".local/nodes")
ENGINE = Path(".local/nats")
CLUSTER_ENV = Path(".local/cluster.env")


class Refusal(Exception):
    """A reason not to start, said in one line."""


def say(line: str):
    print(f"run.sh: {line}", file=sys.stderr)


def random_text() -> str:
    """Letters and digits only, so that it needs no quoting in YAML, a URI or a shell."""
    return secrets.token_urlsafe(24).replace("-", "x").replace("_", "y")


def write_private(path: Path, text: str):
    """Writes a file that holds secrets, readable by its owner only."""
    path.parent.mkdir(parents=True, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


# ---------------------------------------------------------------- the local store's credentials

def read_credentials() -> dict | None:
    """The credentials file as {config key: value}, or None when there is none. Files written
    before the database name was kept there name none: it was always "relay"."""
    if not CREDENTIALS.exists():
        return None
    pairs = {}
    for line in CREDENTIALS.read_text(encoding="utf-8").splitlines():
        name, sep, text = line.partition("=")
        if sep:
            pairs[name.strip()] = shlex.split(text)[0] if text.strip() else ""
    creds = {key: pairs.get(var, "") for key, var in STORE_KEYS.items()}
    creds["database"] = creds["database"] or "relay"
    return creds


def write_credentials(creds: dict):
    write_private(CREDENTIALS, "".join(f"{var}={shlex.quote(creds[key])}\n" for key, var in STORE_KEYS.items()))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fresh_credentials() -> dict:
    return {"port": str(free_port()), "database": "relay", "username": "relay", "password": random_text()}


def store_settings(cfg: dict) -> dict:
    """config.yaml's mongodb settings in the form the local store is set up with. The backend puts
    the user name and password into its connection URI as written, percent-escapes included."""
    host = relay_config.value(cfg, "mongodb.hostname")
    if host not in ("127.0.0.1", "localhost"):
        raise Refusal(f"config.yaml's mongodb.hostname is {host!r}, but run.sh serves the store from its own "
                      "FerretDB on 127.0.0.1: set it to 127.0.0.1, or run the backend without run.sh")
    settings = {key: relay_config.value(cfg, f"mongodb.{key}") for key in STORE_KEYS}
    empty = [f"mongodb.{key}" for key, v in settings.items() if not v]
    if empty:
        raise Refusal(f"config.yaml leaves {', '.join(empty)} empty: fill it in, or delete config.yaml to have "
                      "run.sh write one")
    if not settings["port"].isdigit():
        raise Refusal(f"config.yaml's mongodb.port is {settings['port']!r}, not a port number")
    settings["username"] = unquote(settings["username"])
    settings["password"] = unquote(settings["password"])
    return settings


def reconcile(cfg: dict, creds: dict | None) -> dict:
    """The credentials to run the local store with, when they agree with config.yaml's."""
    wanted = store_settings(cfg)
    if creds is None:
        say(f"{CREDENTIALS} is missing: a new, empty local store is made with config.yaml's mongodb settings")
        write_credentials(wanted)
        return wanted
    differ = [f"mongodb.{key}" for key in STORE_KEYS if wanted[key] != creds[key]]
    if differ:
        raise Refusal(f"config.yaml's {', '.join(differ)} differ{'s' if len(differ) == 1 else ''} from the local "
                      f"store's ({CREDENTIALS}): delete config.yaml to have it written again for that store, "
                      "or delete .local/ to start an empty store with config.yaml's settings")
    return creds


# ---------------------------------------------------------------- generated files

def write_config(creds: dict):
    write_private(CONFIG, f"""debug: false
orv_settings_config_path: {SETTINGS}
mongodb:
  hostname: 127.0.0.1
  port: "{creds['port']}"
  database: {creds['database']}
  username: {creds['username']}
  password: {creds['password']}
servers:
  minecraft:
    host: 127.0.0.1:{MINECRAFT_PORT}
    access_key: {random_text()}
  web:
    host: 127.0.0.1:{WEB_PORT}
    allowed_origins: {relay_config.CONSOLE_ORIGIN}
""")
    say("wrote config.yaml")


def write_settings_if_missing(cfg: dict):
    path = relay_config.value(cfg, "orv_settings_config_path")
    if not path or Path(path).exists():
        return
    Path(path).write_text("voice_web_code:\n  letters: ABCDEFGHJKLMNPQRSTUVWXYZ23456789\n  length: 8\n", encoding="utf-8")
    say(f"wrote {path}")


# ---------------------------------------------------------------- ports

def port_problem(host: str, port: int) -> str | None:
    """Why a listener could not bind host:port (with address reuse, as the backend binds), or None."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host or "0.0.0.0", port))
        except OSError as e:
            return "is already in use" if e.errno == errno.EADDRINUSE else f"cannot be bound: {e.strerror}"
    return None


def address_problem(label: str, address: str, remedy: str) -> str | None:
    """Why a listener at `address` (set where `label` says) could not listen, or None."""
    try:
        host, port = relay_config.split_address(address)
    except ValueError:
        return f"{label} is {address!r}, not host:port"
    if (why := port_problem(host, port)) is not None:
        return f"port {port} {why} ({label}): stop what holds it, or {remedy}"
    return None


def listener_addresses(cfg: dict) -> list[tuple[str, str]]:
    """(key, host:port) of each listener that `cfg` names; the admin listener only when set."""
    return [(key, relay_config.value(cfg, key)) for key in LISTENER_KEYS
            if key != "servers.admin.host" or relay_config.value(cfg, key)]


def store_port_problems(creds: dict) -> list[str]:
    if (why := port_problem("127.0.0.1", int(creds["port"]))) is None:
        return []
    return [f"port {creds['port']} {why} (mongodb.port in config.yaml), so the local store cannot "
            f"listen there: stop what holds it, or choose another port there and in {CREDENTIALS}"]


def refuse_if(problems: list[str | None]):
    if found := [p for p in problems if p]:
        raise Refusal("\n".join(found))


def check_ports(cfg: dict, creds: dict):
    refuse_if([address_problem(f"{key} in config.yaml", address, "choose another port there")
               for key, address in listener_addresses(cfg)] + store_port_problems(creds))


# ---------------------------------------------------------------- a cluster of local nodes

def relay_permissions(prefix: str) -> tuple[list[str], list[str]]:
    """What the relay's user may publish and subscribe to on an engine it shares: the subjects under
    its prefix (the nodes' own, and the engine client's reply subjects, <prefix>.lib), and exactly
    the JetStream API and key-value subjects of the roster bucket, <prefix>-roster.
    deploy/nats-server.conf lists the same, with the reason for each."""
    stream = f"KV_{prefix}-roster"
    publish = [f"{prefix}.>",
               f"$JS.API.STREAM.CREATE.{stream}", f"$JS.API.STREAM.INFO.{stream}", "$JS.API.STREAM.NAMES",
               f"$KV.{prefix}-roster.>", f"$JS.API.DIRECT.GET.{stream}.>",
               f"$JS.API.CONSUMER.CREATE.{stream}", f"$JS.API.CONSUMER.DELETE.{stream}.*", f"$JS.FC.{stream}.>"]
    return publish, [f"{prefix}.>"]


def quoted_list(items: list[str]) -> str:
    return "[" + ", ".join(f'"{i}"' for i in items) + "]"


def engine_config(port: int, http_port: int, tls: EngineSecrets | None = None, prefix: str = "relay",
                  bcrypt_cost: int = 10) -> str:
    """One NATS server on this machine, for local runs and tests: the limits of
    deploy/nats-server.conf (whose comments say why each is set) without its cluster block, and
    with `tls` its TLS and accounts (engine_security). Its store directory comes on the command
    line (-js -sd DIR)."""
    return f"""# Written by scripts/local_run.py at every start; edits here are lost.
listen: 127.0.0.1:{port}
http: 127.0.0.1:{http_port}
max_payload: 2MB
write_deadline: "2s"
ping_interval: "2s"
ping_max: 2
jetstream {{
  max_memory_store: 64MB
}}
""" + ("" if tls is None else engine_security(tls, prefix, bcrypt_cost))


def engine_security(tls: EngineSecrets, prefix: str = "relay", bcrypt_cost: int = 10) -> str:
    """The TLS of deploy/nats-server.conf, which verifies the nodes' certificates, and its two
    accounts: the relay's, whose user may use only the subjects of `prefix` and its roster, and
    another tenant's, which sees none of them. `bcrypt_cost` is that of the users' password
    hashes, which the engine checks at every connect."""
    publish, subscribe = relay_permissions(prefix)
    return f"""tls {{
  cert_file: "{tls.engine.cert}"
  key_file: "{tls.engine.key}"
  ca_file: "{tls.ca.cert}"
  verify: true
  timeout: 2
}}
accounts {{
  RELAY: {{
    jetstream: enabled
    users: [
      {{
        user: {RELAY_USER}
        password: "{tls.password_hash(RELAY_USER, bcrypt_cost)}"
        permissions: {{
          publish: {quoted_list(publish)}
          subscribe: {quoted_list(subscribe)}
        }}
      }}
    ]
  }}
  TENANT: {{
    users: [ {{ user: {TENANT_USER}, password: "{tls.password_hash(TENANT_USER, bcrypt_cost)}" }} ]
  }}
}}
"""


def kept_engine_ports() -> tuple[int | None, int | None]:
    """The engine's client and monitoring ports of the last cluster run, so that its URLs stay."""
    text = CLUSTER_ENV.read_text(encoding="utf-8") if CLUSTER_ENV.exists() else ""
    found = [re.search(rf"^{name}=(\d+)$", text, re.M) for name in ("NATS_PORT", "NATS_HTTP_PORT")]
    return tuple(int(m.group(1)) if m else None for m in found)


def kept_listener_port(node_file: Path, key: str) -> int | None:
    """The port a node's config.yaml of an earlier run gave `key`, if it still reads."""
    try:
        return relay_config.split_address(relay_config.value(relay_config.load(node_file), key))[1]
    except (ConfigError, ValueError):
        return None


class PortPicker:
    """Ports for the cluster's listeners: one kept from the last run where it is still unclaimed
    by this layout, else a free one."""

    def __init__(self, claimed):
        self.claimed = set(claimed)

    def pick(self, kept: int | None) -> int:
        port = kept
        while port is None or port in self.claimed:
            port = free_port()
        self.claimed.add(port)
        return port


STR_TAG, MAP_TAG = "tag:yaml.org,2002:str", "tag:yaml.org,2002:map"


def set_text(mapping: yaml.MappingNode, dotted: str, text: str):
    """Sets a text at `cluster.node_name`-style keys of a composed document, making the
    mappings on the way."""
    *parents, last = dotted.split(".")
    for part in parents:
        child = next((v for k, v in mapping.value if k.value == part), None)
        if not isinstance(child, yaml.MappingNode):
            child = yaml.MappingNode(MAP_TAG, [])
            put(mapping, part, child)
        mapping = child
    put(mapping, last, yaml.ScalarNode(STR_TAG, text, style='"'))


def put(mapping: yaml.MappingNode, key: str, value: yaml.Node):
    for i, (k, _) in enumerate(mapping.value):
        if k.value == key:
            mapping.value[i] = (k, value)
            return
    mapping.value.append((yaml.ScalarNode(STR_TAG, key), value))


def drop(mapping: yaml.MappingNode, dotted: str):
    """Removes `cluster.user`-style keys of a composed document, if there."""
    *parents, last = dotted.split(".")
    for part in parents:
        mapping = next((v for k, v in mapping.value if k.value == part), None)
        if not isinstance(mapping, yaml.MappingNode):
            return
    mapping.value = [(k, v) for k, v in mapping.value if k.value != last]


# What config.yaml may say about reaching an engine, which the local engine's own settings replace.
ENGINE_KEYS = ("cluster.credentials_file", "cluster.user", "cluster.password_file", "cluster.tls_ca_file",
               "cluster.tls_cert_file", "cluster.tls_key_file", "cluster.tls_server_name")


def engine_settings(url: str, tls: EngineSecrets) -> dict[str, str]:
    """The cluster keys with which a node reaches the local engine at `url` (tls://): its CA, the
    nodes' certificate, and the relay's user with its password file."""
    return {"cluster.nats_urls": url, "cluster.tls_ca_file": str(tls.ca.cert.resolve()),
            "cluster.tls_cert_file": str(tls.node.cert.resolve()), "cluster.tls_key_file": str(tls.node.key.resolve()),
            "cluster.user": RELAY_USER, "cluster.password_file": str(tls.password_file(RELAY_USER).resolve())}


def node_config(text: str, cfg: dict, index: int, listeners: dict, engine: dict[str, str]) -> str:
    """config.yaml (`text`, parsed as `cfg`) as node `index` runs it: its own listeners and node
    name, the local engine's settings (`engine`, in place of any config.yaml has for an engine),
    and paths made absolute, as the node runs in a directory of its own. All else stays as
    config.yaml writes it, the cluster's other settings included: the document is edited as
    composed, so that every other value keeps its spelling and its kind (a quoted "0123" stays
    text, an unquoted false a boolean)."""
    doc = yaml.compose(text) or yaml.MappingNode(MAP_TAG, [])
    for key, address in listeners.items():
        set_text(doc, key, address)
    if path := relay_config.value(cfg, "orv_settings_config_path"):
        set_text(doc, "orv_settings_config_path", str(Path(path).resolve()))
    for key in ENGINE_KEYS:
        drop(doc, key)
    for key, value in engine.items():
        set_text(doc, key, value)
    set_text(doc, "cluster.node_name", f"node{index}")
    return yaml.serialize(doc)


def write_cluster(text: str, cfg: dict, nodes: int, creds: dict) -> list[tuple[str, str, str]]:
    """Writes the engine's config, each node's config.yaml and the ports for run.sh; returns each
    listener as (where it is set, host:port, how to choose another) for the port check."""
    from_config = dict(listener_addresses(cfg))
    claimed = [int(creds["port"])]
    for address in from_config.values():
        try:
            claimed.append(relay_config.split_address(address)[1])
        except ValueError:
            pass  # the port check names it
    picker = PortPicker(claimed)
    nats_port, nats_http_port = (picker.pick(kept) for kept in kept_engine_ports())
    # The engine's CA, certificates and passwords stay for the next start, as the store's do.
    tls = engine_secrets.ensure(ENGINE / "tls")
    engine = engine_settings(f"tls://127.0.0.1:{nats_port}", tls)
    redo = f"delete {CLUSTER_ENV} to have other ports chosen"
    checks = [(f"the engine's client port, NATS_PORT in {CLUSTER_ENV}", f"127.0.0.1:{nats_port}", redo),
              (f"the engine's monitoring port, NATS_HTTP_PORT in {CLUSTER_ENV}", f"127.0.0.1:{nats_http_port}", redo)]
    ENGINE.mkdir(parents=True, exist_ok=True)
    write_private(ENGINE / "nats-server.conf", engine_config(nats_port, nats_http_port, tls))

    admin_ports, summary = [], []
    for index in range(1, nodes + 1):
        node_file = NODES / str(index) / "config.yaml"
        listeners = {}
        for key in LISTENER_KEYS:
            # The first node takes config.yaml's own listeners, so that what reads config.yaml
            # (voice-code, game-server, the demo player's URLs) reaches it.
            if index == 1 and key in from_config:
                listeners[key] = from_config[key]
                checks.append((f"{key} in config.yaml", from_config[key], "choose another port there"))
            else:
                listeners[key] = f"127.0.0.1:{picker.pick(kept_listener_port(node_file, key))}"
                checks.append((f"{key} in {node_file}", listeners[key], f"delete {NODES} to have other ports chosen"))
        write_private(node_file, "# Written by scripts/run.sh cluster from config.yaml at every start: edit that file.\n"
                      + node_config(text, cfg, index, listeners, engine))
        admin_ports.append(relay_config.split_address(listeners["servers.admin.host"])[1])
        summary.append(f"  node{index}:  web {address_url(listeners['servers.web.host'], 'http')}"
                       f"  minecraft {address_url(listeners['servers.minecraft.host'], 'ws')}/ws"
                       f"  admin {address_url(listeners['servers.admin.host'], 'http')}/readyz")

    CLUSTER_ENV.write_text(
        f"# The ports of scripts/run.sh cluster, kept for its next start.\n"
        f"NATS_PORT={nats_port}\nNATS_HTTP_PORT={nats_http_port}\n"
        f"NODE_ADMIN_PORTS=({' '.join(map(str, admin_ports))})\n"
        f"NODE_SUMMARY=({' '.join(shlex.quote(line) for line in summary)})\n", encoding="utf-8")
    return checks


def check_cluster_ports(checks: list[tuple[str, str, str]], creds: dict):
    refuse_if([address_problem(label, address, remedy) for label, address, remedy in checks]
              + store_port_problems(creds))


# ---------------------------------------------------------------- prepare

def prepare(nodes: int = 0) -> int:
    """Readies a run of one backend, or with `nodes` of a cluster of that many."""
    creds = read_credentials()
    if not CONFIG.exists():
        creds = creds or fresh_credentials()
        write_credentials(creds)
        write_config(creds)
    try:
        cfg = relay_config.load(CONFIG)
    except ConfigError as e:
        if creds is None:
            write_credentials(fresh_credentials())
        if nodes:
            say(f"{e}: the nodes' configs are made from it")
            return 1
        say(f"{e}; the backend will say so too")
        return 3
    try:
        creds = reconcile(cfg, creds)
        write_settings_if_missing(cfg)
        if nodes:
            check_cluster_ports(write_cluster(CONFIG.read_text(encoding="utf-8"), cfg, nodes, creds), creds)
        else:
            check_ports(cfg, creds)
    except Refusal as r:
        for line in str(r).splitlines():
            say(line)
        return 1
    return 0


def main() -> int:
    args = sys.argv[1:]
    if args == ["prepare"]:
        return prepare()
    if len(args) == 2 and args[0] == "prepare-cluster" and args[1].isdigit() and int(args[1]) > 0:
        return prepare(int(args[1]))
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
