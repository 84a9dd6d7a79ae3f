"""Seeds the demo player into the local store and prints how to reach the backend.

Reads the addresses and credentials from config.yaml (the flat form scripts/run.sh writes).
Each run gives the demo player a fresh one-time voice web code.
"""
import re
import secrets
import sys

from pymongo import MongoClient

DEMO_UUID = "demo0000000000000000000000000001"


def read_config(path):
    """The few values this script needs, read line by line (no YAML library in the venv)."""
    values, section = {}, []
    for raw in open(path, encoding="utf-8"):
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        indent = len(raw) - len(raw.lstrip())
        key, _, value = raw.strip().partition(":")
        section = section[: indent // 2]
        if value.strip():
            values[".".join(section + [key])] = value.strip().strip('"')
        else:
            section.append(key)
    return values


def main():
    cfg = read_config(sys.argv[1])
    client = MongoClient(
        host=cfg["mongodb.hostname"], port=int(cfg["mongodb.port"]),
        username=cfg["mongodb.username"], password=cfg["mongodb.password"],
        authSource=cfg["mongodb.database"], serverSelectionTimeoutMS=10000)
    code = secrets.token_hex(8)
    client[cfg["mongodb.database"]].players.update_one(
        {"uuid": DEMO_UUID}, {"$set": {"voiceWebCode": code}}, upsert=True)
    web, mc = cfg["servers.web.host"], cfg["servers.minecraft.host"]
    print(f"""
  web listener:        http://{web}
  minecraft listener:  ws://{mc}/ws
  demo player {DEMO_UUID}
    voice login (one use):  http://{web}/v1/voice/{code}
  connect a game server:    ws://{mc}/ws?s=proxy-1&ak=<servers.minecraft.access_key of config.yaml>&c=dev
""")


if __name__ == "__main__":
    main()
