"""Gives the demo player a fresh one-time voice web code in the local store, and prints
where to use it.

    demo_player.py config.yaml               everything a first look needs (run.sh, at start)
    demo_player.py --voice-code config.yaml  only the login lines (run.sh voice-code)

Prints no secret but the one-time code: neither the access key nor the store's password.
"""

import argparse
import secrets
import sys
from urllib.parse import quote, unquote

from pymongo import MongoClient
from pymongo.errors import PyMongoError, ServerSelectionTimeoutError

import relay_config
from relay_config import ConfigError

DEMO_UUID = "demo0000000000000000000000000001"
CONSOLE_DIR = "tests/browser"


def seed_voice_code(cfg: dict) -> str:
    """Stores a fresh voice web code for the demo player (creating it) and returns the code."""
    db = relay_config.value(cfg, "mongodb.database")
    client = MongoClient(
        host=relay_config.value(cfg, "mongodb.hostname"), port=int(relay_config.value(cfg, "mongodb.port")),
        username=unquote(relay_config.value(cfg, "mongodb.username")),
        password=unquote(relay_config.value(cfg, "mongodb.password")),
        authSource=db, serverSelectionTimeoutMS=5000)
    try:
        code = secrets.token_hex(8)
        client[db].players.update_one({"uuid": DEMO_UUID}, {"$set": {"voiceWebCode": code}}, upsert=True)
        return code
    finally:
        client.close()


def store_address(cfg: dict) -> str:
    return f"{relay_config.value(cfg, 'mongodb.hostname')}:{relay_config.value(cfg, 'mongodb.port')}"


def login_lines(cfg: dict, code: str) -> list[str]:
    web = relay_config.url(cfg, "servers.web.host", "http")
    console = f"{relay_config.CONSOLE_ORIGIN}/console.html?backend={quote(web, safe=':/')}&code={code}"
    return [
        f"  voice login, one use:  {web}/v1/voice/{code}",
        f"    or in the console:   {console}",
    ]


def first_look(cfg: dict, code: str) -> list[str]:
    web = relay_config.url(cfg, "servers.web.host", "http")
    mc = relay_config.url(cfg, "servers.minecraft.host", "ws")
    lines = [
        "",
        f"  web listener:          {web}",
        f"  minecraft listener:    {mc}/ws",
    ]
    if relay_config.value(cfg, "servers.admin.host"):
        lines.append(f"  admin listener:        {relay_config.url(cfg, 'servers.admin.host', 'http')}/healthz")
    lines += [
        f"  demo player:           {DEMO_UUID}",
        *login_lines(cfg, code),
        f"  serve the console:     (cd {CONSOLE_DIR} && python3 -m http.server 8000 --bind 127.0.0.1)",
        "  a game server:         scripts/run.sh game-server     (as proxy-1; --name lobby-1 for the lobby)",
        "  a fresh voice code:    scripts/run.sh voice-code      (in another terminal)",
    ]
    if relay_config.CONSOLE_ORIGIN not in relay_config.allowed_origins(cfg):
        lines.append(f"  note: servers.web.allowed_origins does not list {relay_config.CONSOLE_ORIGIN}, "
                     "so the console's calls will be refused")
    return lines + [""]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--voice-code", action="store_true", help="print only the login lines")
    parser.add_argument("config")
    args = parser.parse_args()
    try:
        cfg = relay_config.load(args.config)
        code = seed_voice_code(cfg)
    except ConfigError as e:
        print(f"run.sh: {e}", file=sys.stderr)
        return 1
    except ServerSelectionTimeoutError:
        print(f"run.sh: the local store on {store_address(cfg)} does not answer: is scripts/run.sh running?",
              file=sys.stderr)
        return 1
    except PyMongoError as e:
        print(f"run.sh: the local store on {store_address(cfg)} refused: {str(e).split(', full error')[0]}",
              file=sys.stderr)
        return 1
    print("\n".join(login_lines(cfg, code) if args.voice_code else first_look(cfg, code)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
