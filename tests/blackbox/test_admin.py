"""The operators' listener: health, readiness and Prometheus metrics."""

import re
import time
from pathlib import Path

import pytest

from harness import (scrape, value, T, GameServer, MongoFaultProxy, Page, connect_pair, free_port, http_request, login,
                     new_secret, page_frame, seed_player)


def with_admin(b, store_port=None):
    b.admin_port = free_port()
    text = b.default_config() + f"  admin:\n    host: 127.0.0.1:{b.admin_port}\n"
    if store_port is not None:
        text = text.replace(f'port: "{b.mongo["port"]}"', f'port: "{store_port}"')
    return text


@pytest.fixture(scope="module")
def admin(module_backend_factory):
    return module_backend_factory.start(debug=False, config=with_admin)




def test_health_and_readiness_with_the_store_up(admin):
    health = http_request(admin.admin_port, "GET", "/healthz")
    assert (health.status, health.body) == (200, b"OK")
    ready = http_request(admin.admin_port, "GET", "/readyz")
    assert (ready.status, ready.body) == (200, b"OK"), ready.body


def test_readiness_fails_when_the_store_stops(backend_factory, ferret):
    proxy = MongoFaultProxy(ferret["port"])
    b = backend_factory.start(config=lambda b: with_admin(b, proxy.port))
    try:
        assert http_request(b.admin_port, "GET", "/readyz").status == 200
        proxy.close()  # the store goes away: nothing listens on its port any more
        started = time.monotonic()
        ready = http_request(b.admin_port, "GET", "/readyz", timeout=T(5))
        assert ready.status == 503
        assert b"store: " in ready.body, ready.body
        assert time.monotonic() - started < T(2), "readiness waited longer than its ping limit"
        assert http_request(b.admin_port, "GET", "/healthz").status == 200
    finally:
        proxy.close()


def test_metrics_count_as_traffic_flows(admin, players, pages):
    before = scrape(admin)
    _, code = seed_player(players)
    assert login(admin, "voice", code)[0].status == 200
    assert login(admin, "voice", new_secret("nope"))[0].status == 401
    _, voice, mobile = connect_pair(admin, players)
    pages += [voice, mobile]
    proxy = GameServer(admin, "proxy-1")
    proxy.sync()
    for i in range(5):
        voice.send(page_frame(10, i, 3, 4242, b"m"))
        mobile.recv()

    after = scrape(admin)
    grew = lambda name, by, **labels: value(after, name, **labels) - value(before, name, **labels) >= by
    assert grew("relay_login_attempts_total", 1, page="voice", outcome="ok")
    assert grew("relay_login_attempts_total", 1, page="voice", outcome="unknown_code")
    assert value(after, "relay_pages_connected", page="voice") >= 1
    assert value(after, "relay_pages_connected", page="mobile") >= 1
    assert value(after, "relay_game_servers_connected") >= 1
    assert grew("relay_page_frames_total", 5, **{"from": "voice"})
    assert grew("relay_frames_received_total", 5, listener="web")
    assert grew("relay_frames_sent_total", 5, listener="web")
    assert grew("relay_store_operations_total", 1, op="find_player_by_session_token", outcome="ok")
    assert grew("relay_store_operation_seconds_count", 2, op="find_player_by_session_token")
    assert grew("relay_log_lines_total", 5, level="info")
    assert value(after, "process_resident_memory_bytes") > 1 << 20
    assert value(after, "process_open_fds") > 3

    since = admin.mark()
    voice.close(1001)
    admin.wait_for_log(lambda e: e["msg"].startswith("delete voiceConn"), since=since)
    later = scrape(admin)
    assert value(later, "relay_sweep_seconds_count") > value(after, "relay_sweep_seconds_count")
    proxy.close()


def test_nothing_changes_on_the_other_listeners(admin):
    assert admin.http("GET", "/metrics").status == 404
    assert admin.mc_http("GET", "/healthz").status == 404


def readme_metric_families() -> dict[str, str]:
    """The metrics table of README.md: family name -> type."""
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    start = readme.index("The metrics, one family a row")
    table = readme[start:readme.index("\n\n", readme.index("| family | type | what |", start))]
    rows = re.findall(r"^\| `([a-z_]+)(?:\{[^`]*\})?` \| (\w+) \|", table, re.M)
    assert len(rows) == len(set(name for name, _ in rows)), "a family listed twice"
    return dict(rows)


def test_the_readme_lists_every_metric_family_a_node_of_a_cluster_serves(relay_nodes):
    """A family added to /metrics without a README row fails here, and so does a row for a family
    no longer served; the cluster is on, so that its families are served too."""
    node, = relay_nodes(1)
    resp = http_request(node.admin_port, "GET", "/metrics", timeout=T(5))
    assert resp.status == 200
    served = dict(re.findall(r"^# TYPE (\S+) (\S+)$", resp.body.decode(), re.M))
    assert any(name.startswith("relay_cluster_") for name in served), sorted(served)
    documented = readme_metric_families()
    assert sorted(served.keys() - documented.keys()) == [], "served, not in README.md's metrics table"
    assert sorted(documented.keys() - served.keys()) == [], "in README.md's metrics table, not served"
    wrong = {name: (documented[name], kind) for name, kind in served.items() if documented[name] != kind}
    assert wrong == {}, "README.md's type (documented, served)"
