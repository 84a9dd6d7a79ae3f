"""SIGTERM and SIGINT stop the relay gracefully: the listeners close, waiting commands get their
grace, every page and game server gets a close 1001, the log is flushed, the exit status is 0.
A second signal ends the process at once."""

import signal
import time

import pytest

from harness import T, GameServer, connect_pair, page_frame


def with_grace(seconds: float):
    return lambda b: b.default_config() + f"timeouts:\n  shutdown_grace: {seconds}\n"


def waiting_voice_page(backend_factory, players, grace: float, cmd_id: int, mobile: bool = False):
    """A backend with the given grace and a voice page whose 28450 (10 s) is waiting."""
    b = backend_factory.start(config=with_grace(grace))
    _, voice, other = connect_pair(b, players, mobile=mobile)
    voice.send(page_frame(11, cmd_id, 1, 28450))
    b.wait_for_log(msg="cmdID true [] []", t="web")
    return b, voice, other


@pytest.mark.parametrize("sig,name", [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT")])
def test_signal_closes_everyone_with_1001_and_exits_0(backend_factory, players, sig, name):
    b, voice, mobile = waiting_voice_page(backend_factory, players, grace=1, cmd_id=42, mobile=True)
    gs = GameServer(b, "proxy-1")
    gs.sync()

    started = time.monotonic()
    b.proc.send_signal(sig)
    for peer in (voice, mobile, gs):
        assert peer.close_code(T(6)) == 1001
    assert b.wait_exit(T(10)) == 0
    assert time.monotonic() - started < T(5)
    msgs = [e["msg"] for e in b.logs()]
    assert f"stopping on {name}" in msgs
    assert "stopping: commands still waiting, not answered: 1" in msgs
    # The listeners are gone.
    with pytest.raises(OSError):
        b.http("GET", "/nope", timeout=T(1))


@pytest.mark.slow
def test_a_waiting_command_is_answered_within_the_grace(backend_factory, players):
    b, voice, _ = waiting_voice_page(backend_factory, players, grace=15, cmd_id=43)
    b.proc.send_signal(signal.SIGTERM)
    reply = voice.recv(T(12))
    assert (reply.status, reply.cmd_id, reply.cmd_number, reply.args) == (16, 43, 28450, b"hello my friend")
    assert voice.close_code(T(5)) == 1001
    assert b.wait_exit(T(10)) == 0
    assert not [e for e in b.logs() if e["msg"].startswith("stopping: commands still waiting")]


def test_a_second_signal_ends_it_at_once(backend_factory, players):
    b, _, _ = waiting_voice_page(backend_factory, players, grace=30, cmd_id=44)
    b.proc.send_signal(signal.SIGTERM)
    b.wait_for_log(msg="stopping on SIGTERM")
    b.proc.send_signal(signal.SIGTERM)
    b.proc.wait(T(5))
    assert b.proc.returncode == -signal.SIGTERM
    b.proc = None  # nothing left to stop, and a signal death here is what was asked for
