"""The demo game server: its typed-line syntax, its frame codec and its output."""

import os
import re
import subprocess
import sys

import pytest

from conftest import REPO

from game_server import DEMO_UUID, Frame, decode, describe, encode, parse_line, say

UUID = "0123456789abcdef0123456789abcdef"


@pytest.mark.parametrize("line,frame_hex", [
    pytest.param("11 7 1 demo 10", "0b07000000" "01" + DEMO_UUID.encode().hex() + "0a00", id="numbers"),
    pytest.param("request 0x1020304 backend demo 36006", "0b04030201" "01" + DEMO_UUID.encode().hex() + "a68c",
                 id="names-and-hex"),
    pytest.param(f"notice 4294967295 mobile {UUID} 65535  two  blanks ", "0affffffff" "03" + UUID.encode().hex()
                 + "ffff" + b"two  blanks".hex(), id="text-args"),
    pytest.param("16 1 10 abc 2 hex:00ff10", "1001000000" "0a" + (b"abc" + bytes(29)).hex() + "0200" + "00ff10",
                 id="hex-args"),
    pytest.param("14 0 0 x 0 é", "0e00000000" "00" + (b"x" + bytes(31)).hex() + "0000" + "c3a9", id="utf8-args"),
])
def test_typed_lines_become_game_frames(line, frame_hex):
    assert encode(parse_line(line)).hex() == frame_hex


@pytest.mark.parametrize("line,complaint", [
    pytest.param("11 7 1 demo", "needs STATUS CMDID DEST UUID CMDNUMBER", id="too-few"),
    pytest.param("256 7 1 demo 10", "status 256 is outside 0 to 255", id="status-range"),
    pytest.param("ask 7 1 demo 10", "status 'ask' is not a number or one of", id="status-name"),
    pytest.param("11 4294967296 1 demo 10", "cmdID 4294967296 is outside", id="cmdid-range"),
    pytest.param("11 -1 1 demo 10", "cmdID -1 is outside", id="negative"),
    pytest.param("11 7 page demo 10", "dest 'page' is not a number", id="dest-name"),
    pytest.param(f"11 7 1 {UUID}x 10", "uuid is 33 bytes, more than 32", id="long-uuid"),
    pytest.param("11 7 1 demo 65536", "cmdNumber 65536 is outside 0 to 65535", id="cmdnumber-range"),
    pytest.param("11 7 1 demo 10 hex:0g", "is not hex:HEXDIGITS", id="bad-hex"),
])
def test_bad_lines_say_what_is_wrong(line, complaint):
    with pytest.raises(ValueError, match=complaint):
        parse_line(line)


def test_received_frames_are_described_field_by_field():
    frame = decode(encode(Frame(16, 0x01020304, 0, b"ab".ljust(32, b"\0"), 10, b"1")))
    assert describe(frame) == 'status=16(reply) cmdID=16909060 dest=0 uuid="ab" cmdNumber=10 args="1"'
    odd = decode(encode(Frame(99, 1, 200, bytes([0xFF] * 32), 7, b"\x00\x01")))
    assert describe(odd) == f"status=99 cmdID=1 dest=200 uuid=hex:{'ff' * 32} cmdNumber=7 args=hex:0001"
    with pytest.raises(ValueError, match="39 bytes, shorter than the 40-byte header"):
        decode(bytes(39))


PRINT_FROM_TWO_THREADS = """
import threading
from game_server import say
def print_many(arrow):
    for i in range(3000):
        say(f"{arrow} frame {i}")
threads = [threading.Thread(target=print_many, args=(arrow,)) for arrow in ("<-", "->")]
for t in threads:
    t.start()
for t in threads:
    t.join()
"""


def test_lines_printed_by_the_reader_and_the_sender_at_once_stay_whole(tmp_path):
    # The receiving thread prints while the sending one does: a frame's line must never land
    # inside another (a test waiting for "^<- ..." would miss it). Standard output is a file,
    # as under run.sh and its tests.
    out = tmp_path / "out"
    with open(out, "wb") as f:
        subprocess.run([sys.executable, "-c", PRINT_FROM_TWO_THREADS], stdout=f, check=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": str(REPO / "scripts")})
    lines = out.read_text(encoding="utf-8").splitlines()
    assert len(lines) == 6000
    assert all(re.fullmatch(r"(<-|->) frame \d+", line) for line in lines)
