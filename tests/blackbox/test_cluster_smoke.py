"""Two nodes on one nats-server: they join it, and they stop serving while it is gone."""

from cluster import readiness, wait_readiness, ws_status
from harness import GameServer, Page, T, scrape, seed_session, value


def test_two_nodes_join_the_engine_and_are_ready(relay_nodes, nats):
    nodes = relay_nodes(2)
    for b in nodes:
        wait_readiness(b, 200, T(10))
        samples = scrape(b)
        assert value(samples, "relay_cluster_link_up") == 1, b.node_name
        assert ("relay_cluster_fenced", ()) in samples and value(samples, "relay_cluster_fenced") == 0, b.node_name
    # Each node's one connection to the engine carries its node name (with a boot suffix).
    names = nats.client_names()
    for b in nodes:
        assert sum(1 for n in names if n.startswith(b.node_name)) == 1, (b.node_name, names)


# The engine stopped (rather than frozen) is test_cluster_failures.py's first case.
def test_a_node_whose_engine_is_frozen_closes_everything_and_is_not_ready_until_it_thaws(relay_nodes, nats, players):
    a, b = relay_nodes(2)
    for node in (a, b):
        wait_readiness(node, 200, T(10))
    session = seed_session(players)
    page = Page(a, session["voice"])
    page.sync(voice=True)
    game = GameServer(b, "lobby-1")
    game.sync()

    nats.pause()
    try:
        # Past fence_after (1 s here) every node closes what it serves with 1001 (going away).
        assert page.close_code(T(10)) == 1001
        assert game.close_code(T(10)) == 1001
        for node in (a, b):
            body = wait_readiness(node, 503, T(10))
            assert b"cluster link down" in body, (node.node_name, body)
            assert value(scrape(node), "relay_cluster_fenced") == 1
        assert ws_status(a, session["voice"]) == 503
    finally:
        nats.resume()

    for node in (a, b):
        wait_readiness(node, 200, T(15))
        assert value(scrape(node), "relay_cluster_link_up") == 1
    again = Page(a, session["voice"])
    again.sync(voice=True)
    again.close()
    assert readiness(b)[0] == 200
