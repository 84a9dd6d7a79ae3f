"""Start-up: configuration loading, its failures, log levels and formats, listeners, the watcher."""

import os
import re
import shutil
import socket
import time

import pytest

from harness import BACKEND_BIN, TSAN, Backend, GameServer, T, parse_plain_line

RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$")
TAGS = {"mongo", "web", "webVoice", "webMobile", "minecraft"}


def with_settings_path(path):
    return lambda b: b.default_config().replace("orv_settings_config_path: settings.yaml",
                                                f"orv_settings_config_path: {path}")


def without_settings_key(b):
    return b.default_config().replace("orv_settings_config_path: settings.yaml\n", "")


def mongo_field(key, value):
    def make(b):
        lines = [f"  {key}: {value}" if ln.startswith(f"  {key}:") else ln for ln in b.default_config().splitlines()]
        return "\n".join(lines) + "\n"
    return make


def fatal_lines(b):
    return [e for e in b.logs() if e["level"] == "fatal"]


MISSING = object()
LOAD_FAILED = "failed to load yaml file "

# (id, config.yaml (None: the default one), settings file, prefixes of the plain-log lines in order,
#  "parse" when refused while loading, "store" when the player store's start-up refuses)
FATAL_CASES = [
    ("config-missing", MISSING, "default", [LOAD_FAILED, LOAD_FAILED], "store"),
    ("config-empty", "", "default", [LOAD_FAILED], "store"),  # only the (empty) settings path fails
    ("config-not-yaml", "debug: [true\n", "default", ["failed to unmarshal config yaml"], "parse"),
    ("config-duplicate-key", lambda b: b.default_config() + "debug: false\n", "default",
     ["failed to unmarshal config yaml"], "parse"),
    ("config-debug-maybe", lambda b: b.default_config().replace("debug: true", "debug: maybe"), "default",
     ["failed to unmarshal config yaml"], "parse"),
    ("settings-not-yaml", None, "voice_web_code: [\n", ["failed to unmarshal orvSettingsConfig "], "parse"),
    ("settings-duplicate-key", None, "voice_web_code:\n  letters: AB\n  length: 2\n  length: 3\n",
     ["failed to unmarshal orvSettingsConfig "], "parse"),
    ("settings-length-word", None, "voice_web_code:\n  letters: AB\n  length: many\n",
     ["failed to unmarshal orvSettingsConfig "], "parse"),
    ("settings-negative-length", None, "voice_web_code:\n  letters: AB\n  length: -1\n", [""], "parse"),
    ("settings-empty-letters", None, "voice_web_code:\n  letters: \"\"\n  length: 4\n", [""], "parse"),
    ("settings-no-letters", None, "voice_web_code:\n  length: 4\n", [""], "parse"),
    ("mongo-password-slash", mongo_field("password", "\"a/b\""), "default", [], "store"),
    ("mongo-empty-user", mongo_field("username", "\"\""), "default", [], "store"),
]


@pytest.mark.parametrize("config,settings,plain_prefixes,outcome", [c[1:] for c in FATAL_CASES],
                         ids=[c[0] for c in FATAL_CASES])
def test_startup_failure_ends_with_status_1(backend_factory, config, settings, plain_prefixes, outcome):
    b = backend_factory.create()
    if config is MISSING:
        text = None
    elif config is None:
        text = b.default_config()
    else:
        text = config(b) if callable(config) else config
    b.write_files(text, b.default_settings() if settings == "default" else settings)
    b.start(wait=False)

    assert b.wait_exit() == 1
    plain = b.plain()
    assert len(plain) == len(plain_prefixes), plain
    for line, prefix in zip(plain, plain_prefixes):
        assert line.startswith(prefix) and len(line) > len(prefix), (line, "the error text follows")
    assert b.banner_counts() == (0, 0)
    if outcome == "parse":
        # Refused while loading: before any tagged logger or the store exists.
        assert b.logs() == []
    else:
        fatal = fatal_lines(b)
        assert len(fatal) == 1 and "t" not in fatal[0], b.stderr()
        assert fatal[0]["msg"], "the fatal line holds the client's error"


@pytest.mark.parametrize("config", [with_settings_path("missing.yaml"), without_settings_key],
                         ids=["settings-missing", "settings-path-absent"])
def test_unreadable_settings_are_logged_and_start_up_goes_on(backend_factory, config):
    b = backend_factory.start(config=config, settings=None)
    assert b.plain()[0].startswith("failed to load yaml file "), b.plain()
    b.wait_for_log(msg="Connected", t="mongo", level="info")
    assert b.alive()


def test_unknown_keys_are_named_and_start_up_goes_on(backend_factory):
    def config(b):
        text = with_settings_path("./settings.yaml")(b)
        return text.replace("  web:\n", "  web:\n    allowed_orgins: \"https://typo.example\"\n")

    settings = Backend.default_settings() + "  lenght: 3\n"
    b = backend_factory.start(config=config, settings=settings)
    expected = [
        "unknown key servers.web.allowed_orgins in config.yaml (did you mean servers.web.allowed_origins?)",
        "unknown key voice_web_code.lenght in ./settings.yaml (did you mean voice_web_code.length?)",
    ]
    assert b.plain() == expected
    # Written by the loaders, before anything else logs.
    assert [parse_plain_line(ln) for ln in b.stderr().splitlines()[:2]] == expected, b.stderr()
    b.wait_for_log(msg="Connected", t="mongo", level="info")
    gs = GameServer(b, "proxy-1")
    gs.sync()
    gs.close()
    assert b.alive()


@pytest.mark.parametrize("debug_line,shows_debug", [
    ("debug: true", True),
    ("debug: false", False),
    ("Debug: true", False),  # keys match exactly: names no field
])
def test_debug_flag_shows_or_hides_debug_lines(backend_factory, debug_line, shows_debug):
    def make(b):
        return b.default_config(debug=True).replace("debug: true", debug_line)

    b = backend_factory.start(config=make)
    gs = GameServer(b, "lobby-1", c="cvalue")
    gs.sync()
    gs.close()
    if shows_debug:
        line = b.wait_for_log(lambda e: e["msg"].startswith("connection registered  cvalue"),
                              level="debug", t="minecraft")
        assert b.access_key not in line["raw"]
    else:
        b.wait_for_log(msg="server name lobby-1", t="minecraft")
        assert b.logs_until_barrier(level="debug") == []

    # Every stderr line is either a levelled line or a plain-log line, in their formats.
    for e in b.logs():
        assert RFC3339.match(e["time"]), e["raw"]
        assert e["level"] in {"debug", "info", "warning", "error", "fatal"}, e["raw"]
        assert e.get("t") in TAGS, e["raw"]
    if not TSAN:
        for ln in b.stderr().splitlines():
            assert ln.startswith("time=") or re.match(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", ln), ln


@pytest.mark.parametrize("address", ["in-use", "127.0.0.1:notaport"])
def test_minecraft_listener_failure_exits_0_silently(backend_factory, address):
    b = backend_factory.create()
    blocker = None
    if address == "in-use":
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", b.mc_port))
        blocker.listen()
        text = b.default_config()
    else:
        text = b.default_config().replace(f"127.0.0.1:{b.mc_port}", address)
    try:
        b.write_files(text, b.default_settings())
        b.start(wait=False)
        assert b.wait_exit() == 0
    finally:
        if blocker:
            blocker.close()
    assert b.plain() == []
    assert [e for e in b.logs() if e["level"] not in ("debug", "info")] == []


def test_web_listener_in_use_leaves_the_process_running(backend_factory):
    b = backend_factory.create()
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", b.web_port))
        blocker.listen()
        b.write_files(b.default_config(), b.default_settings())
        b.start(wait=False)
        deadline = time.monotonic() + T(15)
        while b.banner_counts()[0] == 0:
            assert time.monotonic() < deadline and b.alive(), b.stderr()
            time.sleep(0.05)
        gs = GameServer(b, "proxy-1")
        gs.sync()
        gs.close()
        assert b.alive()


def test_watcher_restarts_the_process_in_place_when_the_executable_changes(backend_factory, tmp_path):
    copy = tmp_path / "backend-copy"
    shutil.copyfile(BACKEND_BIN, copy)
    os.chmod(copy, 0o755)
    b = backend_factory.start(binary=copy)
    pid = b.pid
    # The first check, a second after the main phase begins, takes the reference reading.
    time.sleep(T(1) + 1.5)
    assert b.banner_counts() == (1, 1)

    fresh = tmp_path / "backend-new"
    shutil.copyfile(BACKEND_BIN, fresh)
    os.chmod(fresh, 0o755)
    since = b.mark()
    changed = time.monotonic()
    os.replace(fresh, copy)  # same content, new modification time
    b.wait_banners(count=2, timeout=T(10))
    elapsed = time.monotonic() - changed
    assert elapsed >= 0.9, f"restarted {elapsed:.2f}s after the change, before the one-second wait"

    assert b.alive() and b.pid == pid
    b.wait_for_log(since=since, msg="Connected", t="mongo")
    # The new image listens again on the same addresses.
    gs = GameServer(b, "proxy-1")
    gs.sync()
    gs.close()



def tunables_of(pid: int) -> list[str]:
    """The GLIBC_TUNABLES the process started with, one per item. The loader cuts the variable's
    text at each tunable it reads, so after the first they show as entries of their own."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().decode(errors="replace").split("\0")
    first = next((i for i, e in enumerate(entries) if e.startswith("GLIBC_TUNABLES=")), None)
    if first is None:
        return []
    found = [entries[first].removeprefix("GLIBC_TUNABLES=")]
    for e in entries[first + 1:]:
        if not e.startswith("glibc."):
            break
        found.append(e)
    return [t for item in found for t in item.split(":")]


@pytest.mark.parametrize("given, running", [
    (None, ["glibc.malloc.tcache_count=1"]),
    ("glibc.malloc.arena_max=8", ["glibc.malloc.arena_max=8", "glibc.malloc.tcache_count=1"]),
    ("glibc.malloc.tcache_count=3", ["glibc.malloc.tcache_count=3"]),  # the operator's own size stays
], ids=["none", "other tunables", "own size"])
def test_the_process_runs_with_small_thread_block_caches_unless_told_otherwise(backend_factory, monkeypatch,
                                                                            given, running):
    if given is None:
        monkeypatch.delenv("GLIBC_TUNABLES", raising=False)
    else:
        monkeypatch.setenv("GLIBC_TUNABLES", given)
    b = backend_factory.start()
    # Started again in place: the same process, serving, once.
    assert tunables_of(b.pid) == running
    assert b.banner_counts() == (1, 1)
    gs = GameServer(b, "proxy-1")
    gs.sync()
    gs.close()
