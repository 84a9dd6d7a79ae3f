"""Gets a checkout ready for scripts/run.sh: the local store's credentials under .local/,
config.yaml and the settings file agree, and every port the run needs is free.

    local_run.py prepare

Run from the checkout's root. Exit status: 0 ready; 1 refused, with one line per problem
on standard error; 3 config.yaml does not parse (run.sh then starts the backend anyway,
which reports the error itself).
"""

import errno
import os
import secrets
import shlex
import socket
import sys
from pathlib import Path
from urllib.parse import unquote

import relay_config
from relay_config import ConfigError

CONFIG = Path("config.yaml")
CREDENTIALS = Path(".local/ferretdb/credentials")
SETTINGS = "orv_settings.yaml"
# The local store's settings as config.yaml names them, and as the credentials file keeps them.
STORE_KEYS = {"port": "DB_PORT", "database": "DB_NAME", "username": "DB_USER", "password": "DB_PASSWORD"}
LISTENER_KEYS = ("servers.web.host", "servers.minecraft.host", "servers.admin.host")
WEB_PORT, MINECRAFT_PORT = 8080, 8081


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


def check_ports(cfg: dict, creds: dict):
    problems = []
    wanted = [(key, relay_config.value(cfg, key)) for key in LISTENER_KEYS
              if key != "servers.admin.host" or relay_config.value(cfg, key)]
    for key, address in wanted:
        try:
            host, port = relay_config.split_address(address)
        except ValueError:
            problems.append(f"{key} in config.yaml is {address!r}, not host:port")
            continue
        if (why := port_problem(host, port)) is not None:
            problems.append(f"port {port} {why} ({key} in config.yaml): stop what holds it, "
                            f"or choose another port there")
    if (why := port_problem("127.0.0.1", int(creds["port"]))) is not None:
        problems.append(f"port {creds['port']} {why} (mongodb.port in config.yaml), so the local store cannot "
                        f"listen there: stop what holds it, or choose another port there and in {CREDENTIALS}")
    if problems:
        raise Refusal("\n".join(problems))


# ---------------------------------------------------------------- prepare

def prepare() -> int:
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
        say(f"{e}; the backend will say so too")
        return 3
    try:
        creds = reconcile(cfg, creds)
        write_settings_if_missing(cfg)
        check_ports(cfg, creds)
    except Refusal as r:
        for line in str(r).splitlines():
            say(line)
        return 1
    return 0


def main() -> int:
    if sys.argv[1:] != ["prepare"]:
        print(__doc__, file=sys.stderr)
        return 2
    return prepare()


if __name__ == "__main__":
    sys.exit(main())
