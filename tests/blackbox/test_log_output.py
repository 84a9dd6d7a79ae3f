"""The log when standard error stops taking lines: the relay goes on, the log drops lines whole
and, once standard error takes lines again, says how many."""

import re
import time

from harness import T, connect_pair, free_port, http_request, page_frame

FRAMES_EACH_WAY = 1500
# Every frame is logged byte by byte ("message received [..]"): about 4 KiB of log a frame,
# so the exchange logs far more than the 4 MiB the log holds.
PAYLOAD_BYTES = 1000
BURST = 50


def with_admin(b):
    b.admin_port = free_port()
    return b.default_config(debug=True) + f"  admin:\n    host: 127.0.0.1:{b.admin_port}\n"


def payload(i: int) -> bytes:
    """Text (frames between pages carry text): the frame's number, then letters of three digits
    in the log."""
    head = f"{i:06d} ".encode()
    return head + bytes(100 + (i + k) % 27 for k in range(PAYLOAD_BYTES - len(head)))


def exchange(sender, receiver, dest: int, cmd_number: int, received_status: int, deadline: float):
    """Sends every frame in bursts and checks that each arrives, in order, before the deadline."""
    for first in range(0, FRAMES_EACH_WAY, BURST):
        burst = range(first, min(first + BURST, FRAMES_EACH_WAY))
        for i in burst:
            sender.send(page_frame(10, i % 256, dest, cmd_number, payload(i)))
        for i in burst:
            left = deadline - time.monotonic()
            assert left > 0, f"frame {i} of {FRAMES_EACH_WAY} not there in time"
            got = receiver.recv(timeout=min(left, T(5)))
            assert (got.status, got.cmd_id, got.cmd_number, got.args) == \
                (received_status, i % 256, cmd_number, payload(i)), f"frame {i}"


def dropped_metric(b) -> int:
    resp = http_request(b.admin_port, "GET", "/metrics")
    assert resp.status == 200
    m = re.search(rb"^relay_log_lines_dropped_total (\d+)$", resp.body, re.M)
    assert m, resp.body
    return int(m.group(1))


def dropped_reports(b) -> list[int]:
    """The numbers the log's reports of dropped lines give, in their order."""
    reports = []
    for e in b.grep("lines dropped"):
        m = re.fullmatch(r"log: (\d+) lines dropped", e["msg"])
        assert m and (e["level"], e.get("t")) == ("warning", "web"), e["raw"]
        reports.append(int(m.group(1)))
    return reports


def test_an_unread_standard_error_stalls_no_frame_and_the_log_reports_what_it_dropped(backend_factory, players,
                                                                                      pages):
    b = backend_factory.start(debug=True, config=with_admin, stderr_unread=True)
    _, voice, mobile = connect_pair(b, players)
    pages += [voice, mobile]

    deadline = time.monotonic() + T(30)
    exchange(voice, mobile, 3, 777, 16, deadline)
    exchange(mobile, voice, 2, 778, 10, deadline)
    dropped = dropped_metric(b)
    assert dropped > 0, "the log held every line: the test logged too little to fill it"

    b.read_stderr()
    give_up = time.monotonic() + T(10)
    while sum(reports := dropped_reports(b)) < dropped and time.monotonic() < give_up:
        time.sleep(0.1)
    assert sum(reports) >= dropped, (reports, dropped)
    # Once read, the log goes on: a fresh line gets through, and every line it dropped is reported.
    b.barrier()
    reports = dropped_reports(b)
    assert all(n > 0 for n in reports), reports
    assert sum(reports) == dropped_metric(b), reports
