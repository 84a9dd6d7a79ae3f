"""config.yaml as the local-run scripts read it: the values by their dotted keys, and the
addresses derived from them. The backend is what validates the file; these scripts only
need a few of its values."""

from pathlib import Path

import yaml

# The page origin of the browser console that the generated config.yaml allows.
CONSOLE_ORIGIN = "http://localhost:8000"


class ConfigError(Exception):
    """config.yaml cannot be read or parsed; the message says which file and why."""


def load(path: str | Path) -> dict:
    """The parsed file; an empty file is an empty mapping, as for the backend."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except OSError as e:
        raise ConfigError(f"{path}: {e.strerror}") from None
    try:
        doc = yaml.safe_load(text)
    except yaml.YAMLError as e:
        where = getattr(e, "problem_mark", None)
        line = f" (line {where.line + 1})" if where is not None else ""
        raise ConfigError(f"{path} is not valid YAML{line}: {getattr(e, 'problem', None) or e}") from None
    if doc is None:
        return {}
    if not isinstance(doc, dict):
        raise ConfigError(f"{path} does not hold a mapping of keys")
    return doc


def has(cfg: dict, dotted: str) -> bool:
    node = cfg
    for part in dotted.split("."):
        if not isinstance(node, dict) or part not in node:
            return False
        node = node[part]
    return True


def value(cfg: dict, dotted: str) -> str:
    """The text of a scalar at `servers.web.host`-style keys; "" when absent or empty."""
    node = cfg
    for part in dotted.split("."):
        if not isinstance(node, dict) or node.get(part) is None:
            return ""
        node = node[part]
    if isinstance(node, bool):
        return "true" if node else "false"
    return "" if isinstance(node, (dict, list)) else str(node)


def split_address(address: str) -> tuple[str, int]:
    """host and port of a host:port listening address; an empty host means every interface."""
    host, sep, port = address.rpartition(":")
    if not sep or not port.isdigit() or not 0 < int(port) < 65536:
        raise ValueError(f"{address!r} is not host:port")
    return host, int(port)


def local_host(host: str) -> str:
    """The host name to reach a listener from this machine. Loopback and wildcard addresses
    become "localhost", the one name the browser console, its allowed origin and the session
    cookie agree on: a cookie stored for 127.0.0.1 is not sent to localhost, and back."""
    return "localhost" if host in ("", "0.0.0.0", "127.0.0.1", "localhost") else host


def url(cfg: dict, key: str, scheme: str) -> str:
    """scheme://host:port of the listener that `key` sets, as seen from this machine."""
    return address_url(value(cfg, key), scheme)


def address_url(address: str, scheme: str) -> str:
    """scheme://host:port of a listener at host:port, as seen from this machine."""
    host, port = split_address(address)
    return f"{scheme}://{local_host(host)}:{port}"


def allowed_origins(cfg: dict) -> list[str]:
    return [o.strip() for o in value(cfg, "servers.web.allowed_origins").split(",") if o.strip()]
