"""The bytes the soak reads: the backend's WebSocket frames, and the numbered frames' args."""

import struct


def server_frames(buf: bytearray):
    """Yields (opcode, payload) of each whole WebSocket frame at the start of `buf`, removing
    it; what is left is the start of the next. A server's frames are unmasked; the backend's
    are small and whole (a fragmented one would come as its pieces, which the soak never gets)."""
    while len(buf) >= 2:
        n, head = buf[1] & 0x7F, 2
        if n == 126:
            if len(buf) < 4:
                return
            n, head = struct.unpack_from(">H", buf, 2)[0], 4
        elif n == 127:
            if len(buf) < 10:
                return
            n, head = struct.unpack_from(">Q", buf, 2)[0], 10
        mask = buf[1] & 0x80
        if mask:
            head += 4
        if len(buf) < head + n:
            return
        payload = bytes(buf[head:head + n])
        if mask:
            key = buf[head - 4:head]
            payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
        opcode = buf[0] & 0x0F
        del buf[:head + n]
        yield opcode, payload


def parse_args(args: bytes) -> tuple[int, int] | None:
    """(stream, seq) of a numbered frame's args "<stream>:<seq>", None for any other args."""
    s, sep, q = args.partition(b":")
    if not sep or not s.isdigit() or not q.isdigit():
        return None
    return int(s), int(q)
