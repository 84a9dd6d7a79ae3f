"""Only the relay's own nodes speak on its engine: the nodes reach it over TLS as the relay's
user, a node the engine or the handshake refuses does not start, a client without the CA's
certificate and the relay's credentials is turned away, and another tenant of the same engine
neither sees nor reaches the relay's subjects; what arrives from the engine and does not decode is
dropped and counted, and an engine that stops reading a TLS link holds its node no longer than a
plain one."""

import os
import struct
import time

import pytest

from cluster import (RELAY_USER, TENANT_USER, EngineClient, EngineRefused, NatsServer, RelayNodes, engine_secrets,
                     session_secrets, wait_readiness)
from harness import Page, T, http_request, page_frame, scrape, seed_session, value


@pytest.fixture(scope="module")
def rogue(tmp_path_factory):
    """A CA the engine does not know, and a client certificate it signed."""
    directory = tmp_path_factory.mktemp("rogue")
    ca = engine_secrets.make_ca(directory, "rogue-ca")
    return {"ca": ca, "client": engine_secrets.issue(ca, directory, "rogue-node", "client")}


def test_nodes_reach_the_engine_over_tls_as_the_relays_user_and_keep_the_roster(relay_nodes, nats, players):
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    # A page's attach and its leaving are written to the roster: the permissions allow it.
    session = seed_session(players)
    page = Page(a, session["voice"])
    page.sync(voice=True)
    page.close()
    connections = nats.monitor("/connz?auth=1")["connections"]
    for node in (a, b):
        mine = [c for c in connections if c.get("name", "").startswith(node.node_name)]
        assert len(mine) == 1, (node.node_name, connections)
        assert mine[0].get("tls_version", "").startswith("1."), mine[0]
        assert (mine[0].get("authorized_user"), mine[0].get("account")) == (RELAY_USER, "RELAY"), mine[0]
    time.sleep(0.2)  # the roster's writes run on a thread of their own
    for node in (a, b):
        assert value(scrape(node), "relay_cluster_roster_errors_total") == 0, node.node_name


def private_copy(tmp_path, source, name: str, mode: int) -> str:
    path = tmp_path / name
    path.write_bytes(source.read_bytes())
    os.chmod(path, mode)
    return str(path)


def wrong_password(tmp_path, engine, rogue):
    path = tmp_path / "password"
    path.write_text("not-the-password\n")
    os.chmod(path, 0o600)
    return {"password_file": str(path)}


# (case, the cluster keys that differ from a good node's, the start of the line it stops with)
REFUSED = [
    ("wrong password", wrong_password,
     'cannot join the cluster: cluster.user: the engine refused user "relay" with the password in '
     'cluster.password_file'),
    ("no credentials", lambda tmp, engine, rogue: {"user": None, "password_file": None},
     "cannot join the cluster: cluster link: the engine asks for credentials"),
    ("a certificate of another CA",
     lambda tmp, engine, rogue: {"tls_cert_file": str(rogue["client"].cert), "tls_key_file": str(rogue["client"].key)},
     "cannot join the cluster: cluster.tls_cert_file: the engine ended the TLS handshake"),
    ("no certificate", lambda tmp, engine, rogue: {"tls_cert_file": None, "tls_key_file": None},
     "cannot join the cluster: cluster link: the engine ended the TLS handshake; if it verifies its clients"),
    ("a CA that did not sign the engine", lambda tmp, engine, rogue: {"tls_ca_file": str(rogue["ca"].cert)},
     "cannot join the cluster: cluster.tls_ca_file: the engine's certificate is not signed by a CA in"),
    ("a name the engine's certificate lacks", lambda tmp, engine, rogue: {"tls_server_name": "nats.example.invalid"},
     "cannot join the cluster: cluster.tls_server_name: the engine's certificate is not for \"nats.example.invalid\""),
    ("a CA file that cannot be read", lambda tmp, engine, rogue: {"tls_ca_file": str(tmp / "missing-ca.pem")},
     "cannot join the cluster: cluster.tls_ca_file: "),
    ("a key file others may read",
     lambda tmp, engine, rogue: {"tls_key_file": private_copy(tmp, engine.tls.node.key, "node.key", 0o644)},
     "cannot join the cluster: cluster.tls_key_file: "),
    ("TLS keys with a nats:// URL",
     lambda tmp, engine, rogue: {"nats_urls": engine.url.replace("tls://", "nats://")},
     "invalid config yaml: cluster.tls_ca_file, cluster.tls_cert_file, cluster.tls_key_file are set, but "
     "cluster.nats_urls names no tls:// URL"),
]


@pytest.mark.parametrize("change,line", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_a_node_the_engine_or_the_handshake_refuses_stops_with_a_line_naming_the_key(
        relay_nodes, nats, rogue, tmp_path, change, line):
    overrides = {k: v for k, v in change(tmp_path, nats, rogue).items()}
    node, = relay_nodes(1, wait=False, **overrides)
    assert node.wait_exit(T(15)) == 1
    found = [text for text in [e["msg"] for e in node.logs()] + node.plain() if text.startswith(line)]
    assert len(found) == 1, node.stderr()[-3000:]
    assert node.banner_counts() == (0, 0)


def test_a_tls_url_to_an_engine_without_tls_is_refused_never_used_in_plain_text(backend_factory, tmp_path_factory):
    plain = NatsServer(tmp_path_factory.mktemp("nats-plain"), secure=False).start()
    try:
        url = plain.url.replace("nats://", "tls://")
        node = backend_factory.start(wait=False, config=lambda b: b.default_config(
            admin=True, cluster={"nats_urls": url, "tls_ca_file": str(session_secrets().ca.cert)}))
        assert node.wait_exit(T(15)) == 1
        assert [e for e in node.logs()
                if e["msg"].startswith(f"cannot join the cluster: cluster.nats_urls: the engine at {url} offers no TLS")]
        assert plain.client_names() == []
    finally:
        plain.stop()


# (case, client keywords, the start of the engine's refusal or None when it lets the client in)
CLIENTS = [
    ("plain text", {"tls": False, "user": RELAY_USER, "password": "relay"}, ""),
    ("no certificate", {"user": RELAY_USER, "password": "relay"}, ""),
    ("a certificate of another CA", {"user": RELAY_USER, "password": "relay", "cert": "rogue"}, ""),
    ("no credentials", {"cert": "node"}, "-ERR 'Authorization Violation'"),
    ("a wrong password", {"cert": "node", "user": RELAY_USER, "password": "wrong"}, "-ERR 'Authorization Violation'"),
    ("the relay's user", {"cert": "node", "user": RELAY_USER, "password": "relay"}, None),
]


@pytest.mark.parametrize("keywords,refusal", [c[1:] for c in CLIENTS], ids=[c[0] for c in CLIENTS])
def test_a_client_needs_a_certificate_of_the_ca_and_credentials(nats, rogue, keywords, refusal):
    keywords = dict(keywords)
    if keywords.get("password") == "relay":
        keywords["password"] = nats.tls.password(RELAY_USER)
    if (cert := keywords.get("cert")) is not None:
        keywords["cert"] = nats.tls.node if cert == "node" else rogue["client"]
    if refusal is None:
        EngineClient(nats, **keywords).close()
        return
    with pytest.raises(EngineRefused) as refused:
        EngineClient(nats, **keywords).close()
    assert str(refused.value).startswith(refusal), refused.value


def page_subject(uuid: str) -> str:
    return f"relay.p.x{uuid.encode().hex()}.v"


def test_another_tenant_neither_sees_nor_reaches_the_relays_subjects(relay_nodes, nats, players):
    node, = relay_nodes(1)
    wait_readiness(node, 200, T(10))
    session = seed_session(players)
    page = Page(node, session["voice"])
    page.sync(voice=True)
    tls = nats.tls
    tenant = EngineClient(nats, cert=tls.node, user=TENANT_USER, password=tls.password(TENANT_USER))
    relay = EngineClient(nats, cert=tls.node, user=RELAY_USER, password=tls.password(RELAY_USER))
    try:
        tenant.subscribe(">")
        relay.subscribe("relay.n.*.hb")
        tenant.flush()
        relay.flush()
        since = node.mark()
        before = scrape(node)

        # A frame for the page, and a claim on it newer than any node's, from the other tenant.
        frame = struct.pack("<BBH", 10, 7, 500) + b"from another tenant"
        tenant.publish(page_subject(session["uuid"]), b"F\x01" + frame)
        claim = b"C" + struct.pack(">QI", int(time.time() * 1000) + 3_600_000, 0) + b"intruder"
        tenant.publish(page_subject(session["uuid"]), claim)
        tenant.flush()
        page.expect_nothing(T(1))
        assert tenant.next_message(T(0.5)) == (page_subject(session["uuid"]), b"F\x01" + frame)  # its own
        assert tenant.next_message(T(0.5)) == (page_subject(session["uuid"]), claim)
        assert tenant.next_message(T(1)) is None, "the tenant saw a message of the relay's"
        assert relay.next_message(T(2)) is not None, "the relay's heartbeats flow meanwhile"
        assert node.logs_until_barrier(since=since) == []
        after = scrape(node)
        assert value(after, "relay_cluster_frames_total", dir="in") == value(before, "relay_cluster_frames_total",
                                                                               dir="in")

        # The same frame from the relay's own account reaches the page, which is still held.
        relay.publish(page_subject(session["uuid"]), b"F\x01" + frame)
        relay.flush()
        got = page.recv(T(5))
        assert (got.status, got.cmd_id, got.cmd_number, got.args) == (10, 7, 500, b"from another tenant")
    finally:
        tenant.close()
        relay.close()
        page.close()


GARBAGE = [b"", b"X", b"F\x09frame", b"B\x00\x00\x00\x00\x09", b"H", b"C\x00\x01", b"Q?"]


def test_what_does_not_decode_is_dropped_counted_and_reported_once_a_second_and_the_node_serves_on(
        relay_nodes, nats, players):
    node, = relay_nodes(1)
    wait_readiness(node, 200, T(10))
    session = seed_session(players)
    page = Page(node, session["voice"])
    page.sync(voice=True)
    relay = EngineClient(nats, cert=nats.tls.node, user=RELAY_USER, password=nats.tls.password(RELAY_USER))
    try:
        since = node.mark()
        started = time.monotonic()
        for i in range(300):
            relay.publish(page_subject(session["uuid"]), GARBAGE[i % len(GARBAGE)])
        for i in range(50):
            relay.publish("relay.n.intruder.hb", GARBAGE[i % len(GARBAGE)])
        frame = struct.pack("<BBH", 10, 7, 500) + b"after the garbage"
        relay.publish(page_subject(session["uuid"]), b"F\x01" + frame)
        relay.flush()
        got = page.recv(T(5))
        assert (got.status, got.cmd_id, got.cmd_number, got.args) == (10, 7, 500, b"after the garbage")
        page.expect_nothing(T(0.3))

        deadline = time.monotonic() + T(5)
        while (value(scrape(node), "relay_cluster_undecodable_total", on="page") < 300
               or value(scrape(node), "relay_cluster_undecodable_total", on="heartbeat") < 50):
            assert time.monotonic() < deadline, scrape(node)
            time.sleep(0.05)
        samples = scrape(node)
        assert value(samples, "relay_cluster_undecodable_total", on="page") == 300
        assert value(samples, "relay_cluster_undecodable_total", on="heartbeat") == 50
        elapsed = time.monotonic() - started
        lines = node.logs_until_barrier(lambda e: e["msg"].startswith("dropped"), since=since)
        assert 1 <= len(lines) <= 1 + int(elapsed), [e["msg"] for e in lines]
        assert all(e["t"] == "cluster" and e["level"] == "warning" for e in lines), lines
        assert value(samples, "relay_cluster_nodes_alive") == 1, "a heartbeat that does not decode is no peer"
    finally:
        relay.close()
        page.close()


@pytest.mark.parametrize("secure", [True, False], ids=["tls", "plain"])
def test_an_engine_that_stops_reading_holds_a_node_a_ping_interval_at_most(backend_factory, tmp_path_factory,
                                                                            players, secure):
    """A backlog larger than the engine socket takes, with the engine frozen: the node's threads
    go on (its metrics, which read the link's figures, answer), and it fences as for a link that
    failed its pings; once the engine is back, it serves again."""
    engine = NatsServer(tmp_path_factory.mktemp("nats"), secure=secure).start()
    try:
        a, b = RelayNodes(backend_factory, engine)(2, web={"max_frames_per_second": 0, "max_bytes_per_second": 0})
        for node in (a, b):
            wait_readiness(node, 200, T(10))
        s = seed_session(players, voice=True, mobile=True)
        voice = Page(a, s["voice"])
        voice.sync(voice=True)
        mobile = Page(b, s["mobile"])
        mobile.sync(voice=False)
        engine.pause()
        for n in range(300):  # 18 MB for the other node
            voice.send(page_frame(10, 1, 3, n, "x" * 60000))
        slowest, deadline = 0.0, time.monotonic() + T(2)
        while time.monotonic() < deadline:
            started = time.monotonic()
            assert http_request(a.admin_port, "GET", "/metrics", timeout=T(5)).status == 200
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.05)
        assert slowest < T(1), f"/metrics took {slowest:.2f} s"
        assert b"cluster link down" in wait_readiness(a, 503, T(5))
        engine.resume()
        wait_readiness(a, 200, T(15))
    finally:
        if engine.paused:
            engine.resume()
        engine.stop()
