"""The soak's reader parses the backend's WebSocket frames itself (scripts/soak/wire.py,
server_frames): a fault there would pass for frames the backend lost. A stream of frames read in
pieces cut at every byte must come out whole, in order, with nothing left over."""

import struct
import sys

import pytest

from conftest import REPO

sys.path.insert(0, str(REPO / "scripts/soak"))
from wire import server_frames  # noqa: E402


def frame(opcode: int, payload: bytes) -> bytes:
    n = len(payload)
    if n < 126:
        head = struct.pack(">BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack(">BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
    return head + payload


FRAMES = [(2, b"\x10\x07\x34\x12" + b"12:345"), (2, b""), (2, bytes(range(256)) * 2), (2, b"x" * 70000),
          (8, struct.pack(">H", 1001))]
STREAM = b"".join(frame(op, p) for op, p in FRAMES)


@pytest.mark.parametrize("cut", [1, 2, 3, 9, 126, 130, 4096])
def test_frames_read_in_pieces_come_out_whole_and_in_order(cut):
    buf, got = bytearray(), []
    for i in range(0, len(STREAM), cut):
        buf += STREAM[i:i + cut]
        got += list(server_frames(buf))
    assert got == FRAMES
    assert buf == b""
