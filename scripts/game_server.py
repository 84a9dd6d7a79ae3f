"""A demo game server: connects to the minecraft listener as proxy-1 or lobby-1, prints every
frame it receives, decoded, and sends the frames typed on its standard input.

    scripts/run.sh game-server [--name lobby-1] [--config config.yaml] [--info demo]

The listener's address and the access key come from config.yaml (the key is never printed).
One frame per line, fields separated by blanks:

    STATUS CMDID DEST UUID CMDNUMBER [ARGS]

  STATUS     a number, or request (11), notice (10), reply (16), unreachable (14), busy (12)
  CMDID      0 to 4294967295 (a page sees its lowest byte)
  DEST       a number, or backend (1), voice (2), mobile (3), proxy (10), lobby (11)
  UUID       the player's uuid, at most 32 characters; "demo" for the demo player
  CMDNUMBER  0 to 65535
  ARGS       the rest of the line, sent as text; hex:0a1b... sends those bytes instead

Numbers may be written in decimal or as 0x... . Examples:

    request 7 backend demo 10               is a page of the demo player connected? (answer "1" or "0")
    notice 8 mobile demo 500 hello there    a frame to the demo player's mobile page

A line "help" prints this; end of input (Ctrl-D) or Ctrl-C closes the connection.
"""

import argparse
import queue
import struct
import sys
import threading
from dataclasses import dataclass
from urllib.parse import quote

import websocket

import relay_config
from relay_config import ConfigError

DEMO_UUID = "demo0000000000000000000000000001"
STATUS_NAMES = {1: "ping", 10: "notice", 11: "request", 12: "busy", 14: "unreachable", 16: "reply"}
DEST_NAMES = {1: "backend", 2: "voice", 3: "mobile", 10: "proxy", 11: "lobby"}
HEADER = struct.Struct("<BIB32sH")  # status, cmdID, dest, uuid, cmdNumber: 40 bytes


@dataclass
class Frame:
    status: int
    cmd_id: int
    dest: int
    uuid: bytes
    cmd_number: int
    args: bytes = b""


def encode(frame: Frame) -> bytes:
    """A game frame: status, cmdID (LE32), dest, uuid (32 bytes, zero-filled), cmdNumber (LE16), args."""
    return HEADER.pack(frame.status, frame.cmd_id, frame.dest, frame.uuid, frame.cmd_number) + frame.args


def decode(data: bytes) -> Frame:
    if len(data) < HEADER.size:
        raise ValueError(f"{len(data)} bytes, shorter than the {HEADER.size}-byte header")
    return Frame(*HEADER.unpack_from(data), data[HEADER.size:])


_output = threading.Lock()


def say(line: str):
    """One whole line on standard output. The reader and the sender print from two threads, and
    print() writes a line's text and its end separately: unlocked, a frame received while one is
    being sent would land inside that line."""
    with _output:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def named(value: int, names: dict) -> str:
    return f"{value}({names[value]})" if value in names else str(value)


def show_bytes(raw: bytes) -> str:
    """Printable ASCII as quoted text, anything else as hex."""
    if all(0x20 <= b < 0x7F for b in raw):
        return '"' + raw.decode("ascii").replace("\\", "\\\\").replace('"', '\\"') + '"'
    return f"hex:{raw.hex()}"


def describe(frame: Frame) -> str:
    uuid = frame.uuid.rstrip(b"\0")
    return (f"status={named(frame.status, STATUS_NAMES)} cmdID={frame.cmd_id} dest={named(frame.dest, DEST_NAMES)} "
            f"uuid={show_bytes(uuid)} cmdNumber={frame.cmd_number} args={show_bytes(frame.args)}")


def number(text: str, field: str, limit: int, names: dict | None = None) -> int:
    by_name = {v: k for k, v in (names or {}).items()}
    if text in by_name:
        return by_name[text]
    try:
        value = int(text, 0)
    except ValueError:
        choices = f" or one of {', '.join(by_name)}" if by_name else ""
        raise ValueError(f"{field} {text!r} is not a number{choices}") from None
    if not 0 <= value <= limit:
        raise ValueError(f"{field} {value} is outside 0 to {limit}")
    return value


def parse_line(line: str) -> Frame:
    """One typed frame (see the module's description); ValueError says what is wrong."""
    parts = line.strip().split(None, 5)
    if len(parts) < 5:
        raise ValueError("a frame needs STATUS CMDID DEST UUID CMDNUMBER [ARGS]")
    status, cmd_id, dest, uuid, cmd_number = parts[:5]
    rest = parts[5] if len(parts) == 6 else ""
    uuid_bytes = (DEMO_UUID if uuid == "demo" else uuid).encode()
    if len(uuid_bytes) > 32:
        raise ValueError(f"uuid is {len(uuid_bytes)} bytes, more than 32")
    if rest.startswith("hex:"):
        try:
            args = bytes.fromhex(rest[4:])
        except ValueError:
            raise ValueError(f"{rest!r} is not hex:HEXDIGITS") from None
    else:
        args = rest.encode()
    return Frame(number(status, "status", 0xFF, STATUS_NAMES), number(cmd_id, "cmdID", 0xFFFFFFFF),
                 number(dest, "dest", 0xFF, DEST_NAMES), uuid_bytes.ljust(32, b"\0"),
                 number(cmd_number, "cmdNumber", 0xFFFF), args)


def listener_url(cfg: dict, name: str, info: str) -> tuple[str, str]:
    """The connect URL with the key, and the same without it for printing."""
    host, port = relay_config.split_address(relay_config.value(cfg, "servers.minecraft.host"))
    base = f"ws://{host or '127.0.0.1'}:{port}/ws?s={quote(name)}"
    key = quote(relay_config.value(cfg, "servers.minecraft.access_key"), safe="")
    return f"{base}&ak={key}&c={quote(info)}", f"{base}&ak=...&c={quote(info)}"


def receive(ws: websocket.WebSocket, closed: threading.Event):
    """Prints each frame from the backend until the connection ends."""
    try:
        while True:
            opcode, data = ws.recv_data()
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
                say(f"<- the backend closed the connection{'' if code is None else f' with {code}'}")
                return
            if opcode != websocket.ABNF.OPCODE_BINARY:
                say(f"<- a non-binary message: {show_bytes(data)}")
                continue
            try:
                say(f"<- {describe(decode(data))}")
            except ValueError as e:
                say(f"<- not a game frame ({e}): {show_bytes(data)}")
    except (websocket.WebSocketException, OSError) as e:
        say(f"<- the connection ended: {e or e.__class__.__name__}")
    finally:
        closed.set()


def read_lines(lines: queue.Queue):
    """Hands each line of standard input over, then None at its end. A thread of its own, so
    that the sender can also notice the connection ending while nobody types."""
    for line in sys.stdin:
        lines.put(line)
    lines.put(None)


def send_typed_lines(ws: websocket.WebSocket, closed: threading.Event):
    """Sends a frame per line of standard input until it ends or the connection does."""
    lines: queue.Queue = queue.Queue()
    threading.Thread(target=read_lines, args=(lines,), daemon=True).start()
    while not closed.is_set():
        try:
            line = lines.get(timeout=0.2)
        except queue.Empty:
            continue
        if line is None:
            return
        if not line.strip():
            continue
        if line.strip() in ("help", "?"):
            say(__doc__)
            continue
        try:
            frame = parse_line(line)
        except ValueError as e:
            say(f"?? {e} (\"help\" shows the syntax)")
            continue
        ws.send_binary(encode(frame))
        say(f"-> {describe(frame)}")


def close(ws: websocket.WebSocket, closed: threading.Event, reader: threading.Thread):
    """The closing handshake: the reader sees the backend's answer to our close frame and ends."""
    if not closed.is_set():
        try:
            ws.send_close()
        except (websocket.WebSocketException, OSError):
            pass
        reader.join(timeout=3)
    ws.shutdown()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--name", choices=["proxy-1", "lobby-1"], default="proxy-1",
                        help="the name to register under (default proxy-1)")
    parser.add_argument("--config", default="config.yaml", help="the backend's config.yaml (default ./config.yaml)")
    parser.add_argument("--info", default="demo", help="the c parameter of the connect query (default demo)")
    args = parser.parse_args()
    try:
        url, shown = listener_url(relay_config.load(args.config), args.name, args.info)
    except (ConfigError, ValueError) as e:
        print(f"game_server: {args.config}: servers.minecraft.host: {e}" if isinstance(e, ValueError)
              else f"game_server: {e}", file=sys.stderr)
        return 1
    try:
        ws = websocket.create_connection(url, timeout=10)
    except websocket.WebSocketBadStatusException as e:
        print(f"game_server: the minecraft listener refused {shown}: {e.status_code} "
              "(is servers.minecraft.access_key the backend's?)", file=sys.stderr)
        return 1
    except (websocket.WebSocketException, OSError) as e:
        print(f"game_server: cannot connect to {shown}: {e} (is the backend running?)", file=sys.stderr)
        return 1
    ws.settimeout(None)
    say(f"connected to {shown} as {args.name}; type a frame per line (\"help\" shows how)")
    closed = threading.Event()
    reader = threading.Thread(target=receive, args=(ws, closed), daemon=True)
    reader.start()
    try:
        send_typed_lines(ws, closed)
    except KeyboardInterrupt:
        pass
    finally:
        close(ws, closed, reader)
    return 0


if __name__ == "__main__":
    sys.exit(main())
