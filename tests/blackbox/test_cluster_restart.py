"""A node restarted in place by the executable watcher leaves the engine nothing of its old self."""

import os
import shutil
import time

from harness import BACKEND_BIN, T


def test_restart_in_place_leaves_one_engine_connection(backend_factory, relay_nodes, nats, tmp_path):
    copy = tmp_path / "backend-copy"
    shutil.copyfile(BACKEND_BIN, copy)
    os.chmod(copy, 0o755)
    settings = relay_nodes.settings("w1", {})
    b = backend_factory.start(binary=copy, debug=False,
                              config=lambda b: b.default_config(debug=False, admin=True, cluster=settings))
    # The watcher's first reading is taken a second after the main phase begins.
    time.sleep(T(1) + 1.5)
    before = [n for n in nats.client_names() if n.startswith("w1-")]
    assert len(before) == 1, before

    fresh = tmp_path / "backend-new"
    shutil.copyfile(BACKEND_BIN, fresh)
    os.chmod(fresh, 0o755)
    os.replace(fresh, copy)
    b.wait_banners(count=2, timeout=T(10))

    # The new image joins under a new name; the old image's connection must be gone with it, not
    # linger until the engine's pings give up on a socket that nobody reads any more.
    deadline = time.monotonic() + T(1.5)
    while True:
        names = [n for n in nats.client_names() if n.startswith("w1-")]
        if len(names) == 1 and names != before:
            break
        assert time.monotonic() < deadline, f"engine connections of the node after its restart: {names}"
        time.sleep(0.05)
